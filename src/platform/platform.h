// Everything that differs between Linux and macOS, behind plain functions.
// All functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file_descriptor.h"
#include "result.h"

namespace vesk_service::platform {

// The system's text for an error number in the one form the service shows:
// "No such file or directory (os error 2)".
std::string error_text(int error_number);

// error_text(errno), read at the call.
std::string last_error_text();

// A socket that is close-on-exec from its creation. Invalid, with errno set, on failure.
FileDescriptor open_socket(int domain, int type);

// accept() whose new descriptor is close-on-exec from its creation. Invalid, with errno set, on
// failure.
FileDescriptor accept_connection(int listener);

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// A pipe whose two ends are close-on-exec from their creation.
Result<Pipe> open_pipe();

// Memory straight from the system, zeroed, given back whole by unmap_pages(). Large blocks are
// backed by huge pages where the system offers them (Linux), so that filling them costs few
// faults. Ends the process when the system has no memory left, as a failed operator new would.
char* map_pages(std::size_t size);
void unmap_pages(char* block, std::size_t size);

// The path of the running executable as the system reports it.
Result<std::string> current_executable_path();

}  // namespace vesk_service::platform
