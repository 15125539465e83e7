// Stand-in for what macOS's <unistd.h> has and glibc's lacks, and the reverse, for
// scripts/check-macos only: glibc's header, plus the call below, minus the Linux-only names
// (using one is an error, as on a Mac).
#pragma once

#include_next <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

// int getpeereid(int s, uid_t *euid, gid_t *egid): the effective user and group of the peer of
// the connected Unix-domain socket `s`, as getpeereid(3) documents it; 0 or -1 with errno.
int getpeereid(int s, uid_t* euid, gid_t* egid);

// int getgrouplist(const char *name, int basegid, int *groups, int *ngroups): the groups of the
// user `name`, with ints where glibc's (in <grp.h>, renamed by the stand-in there) has gid_t; 0,
// or -1 when they do not fit.
int getgrouplist(const char* name, int basegid, int* groups, int* ngroups);

// int setgroups(int ngroups, const gid_t *gidset): an int count where glibc's has size_t.
int setgroups(int ngroups, const gid_t* gidset);

#ifdef __cplusplus
}
#endif

#pragma GCC poison pipe2 dup3 execvpe gettid
