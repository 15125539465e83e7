// Stand-in for macOS's <sys/un.h>, for scripts/check-macos only: glibc's header plus the option
// level and option that read the process at the other end of a Unix-domain socket, with the
// values Apple's header gives them.
#pragma once

#include_next <sys/un.h>

#define SOL_LOCAL 0
#define LOCAL_PEERPID 0x002
