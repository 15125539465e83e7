// Stand-in for macOS's <fcntl.h>, for scripts/check-macos only: glibc's header minus the
// Linux-only names (using one is an error, as on a Mac).
#pragma once

#include_next <fcntl.h>

#pragma GCC poison O_PATH O_TMPFILE
