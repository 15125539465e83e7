// Everything that differs between Linux and macOS, behind plain functions.
// All functions are safe to call from any thread.
#pragma once

#include <string>

#include "result.h"

namespace vesk_service::platform {

// The system's text for an error number in the one form the service shows:
// "No such file or directory (os error 2)".
std::string error_text(int error_number);

// error_text(errno), read at the call.
std::string last_error_text();

// A socket that is close-on-exec from its creation. Returns -1 and sets errno on failure.
int open_socket(int domain, int type);

// accept() whose new descriptor is close-on-exec from its creation. Returns -1 and sets errno.
int accept_connection(int listener);

// A pipe whose two ends are close-on-exec from their creation: fds[0] reads, fds[1] writes.
// Returns 0, or -1 and sets errno.
int open_pipe(int fds[2]);

// Hands freed heap memory back to the system where the allocator keeps it otherwise (glibc);
// called after a large request so the service's footprint returns to its resting size.
void release_free_memory();

// The path of the running executable as the system reports it.
Result<std::string> current_executable_path();

}  // namespace vesk_service::platform
