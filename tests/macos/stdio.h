// Stand-in for what macOS's <stdio.h> has and glibc's lacks, and the reverse, for
// scripts/check-macos only: glibc's header, plus the call and flags below, minus the Linux-only
// names (using one is an error, as on a Mac).
#pragma once

#include_next <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// int renamex_np(const char *from, const char *to, unsigned int flags): rename(2) with flags, as
// renamex_np(2) documents it; 0 or -1 with errno (ENOTSUP when the file system cannot swap).
int renamex_np(const char* from, const char* to, unsigned int flags);

#ifdef __cplusplus
}
#endif

// Swaps the two entries atomically; both must exist (<sys/stdio.h>).
#define RENAME_SWAP 0x00000002
// Fails with EEXIST when `to` exists (<sys/stdio.h>).
#define RENAME_EXCL 0x00000004

#pragma GCC poison renameat2 RENAME_EXCHANGE RENAME_NOREPLACE RENAME_WHITEOUT
