// Stand-in for macOS's <mach-o/dyld.h>, for scripts/check-macos only: the one loader call this
// code uses, as Apple's dyld(3) documentation declares it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// int _NSGetExecutablePath(char *buf, uint32_t *bufsize): copies the path of the main
// executable into `buf` and returns 0; when it does not fit, returns -1 and sets *bufsize to the
// size needed.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#ifdef __cplusplus
}
#endif
