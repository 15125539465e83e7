// Stand-in for macOS's <sys/file.h>, for scripts/check-macos only: glibc's header, whose flock()
// and LOCK_* are the ones macOS has, with Apple's prototype repeated so that a difference in type
// fails here.
#pragma once

#include_next <sys/file.h>

#ifdef __cplusplus
extern "C" {
#endif

// int flock(int fd, int operation): applies or removes an advisory lock on the open file `fd`
// (LOCK_SH 1, LOCK_EX 2, LOCK_NB 4, LOCK_UN 8), as flock(2) documents it; 0 or -1 with errno
// (EWOULDBLOCK when LOCK_NB is given and the lock is held).
int flock(int fd, int operation);

#ifdef __cplusplus
}
#endif

static_assert(LOCK_SH == 1 && LOCK_EX == 2 && LOCK_NB == 4 && LOCK_UN == 8,
              "the lock operations have the values macOS gives them");
