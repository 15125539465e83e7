// Stand-in for macOS's <grp.h>, for scripts/check-macos only: glibc's header with its
// getgrouplist() and setgroups() renamed, since macOS declares both in <unistd.h> with int
// counts (see the stand-in there).
#pragma once

#define getgrouplist vesk_glibc_getgrouplist
#define setgroups vesk_glibc_setgroups
#include_next <grp.h>
#undef getgrouplist
#undef setgroups
