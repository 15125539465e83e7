// Stand-in for macOS's <sys/socket.h>, for scripts/check-macos only: glibc's header minus the
// Linux-only names (using one is an error, as on a Mac, which sets close-on-exec with fcntl()
// and reads a peer's user with getpeereid()).
#pragma once

#include_next <sys/socket.h>

#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK accept4 SO_PEERCRED MSG_CMSG_CLOEXEC
