// Stand-in for macOS's <libproc.h>, for scripts/check-macos only: the one call this code uses,
// as Apple's header declares it, with the structures of <sys/proc_info.h> that it fills.
#pragma once

#include <stdint.h>
#include <sys/proc_info.h>

#ifdef __cplusplus
extern "C" {
#endif

// int proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize): fills
// `buffer` with what `flavor` asks about the process `pid` and returns the bytes filled; 0 (or
// fewer than asked) with errno set when it cannot, ESRCH when no process has that pid.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);

#ifdef __cplusplus
}
#endif
