// Stand-in for macOS's <sys/socket.h>, for scripts/check-macos only: glibc's header plus the
// option below, minus the Linux-only names (using one is an error, as on a Mac, which sets
// close-on-exec with fcntl() and reads a peer's user with getpeereid()).
#pragma once

#include_next <sys/socket.h>

// SO_NOSIGPIPE: a socket-level option (int, non-zero to set) by which a write to a socket whose
// peer has gone fails with EPIPE instead of raising SIGPIPE; the value of Apple's header.
#define SO_NOSIGPIPE 0x1022

#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK accept4 SO_PEERCRED MSG_CMSG_CLOEXEC
