// Everything that differs between Linux and macOS, behind plain functions.
// All functions are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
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

// Blanks the program's arguments, not its name, where process listings (ps, pkill -f) read
// them, so a command line that named a secret or a path is no longer visible once it has been
// read. Call from the main thread after copying what argv holds; argv[1..] are empty strings
// afterwards. Where the system keeps its own copy of the arguments this does nothing.
void hide_arguments(int argc, char** argv);

// The path of the running executable as the system reports it.
Result<std::string> current_executable_path();

// Fills `bytes` from the system's random source.
Result<void> fill_random(std::span<unsigned char> bytes);

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not leave out, for
// secrets that must not linger in memory.
void wipe(void* data, std::size_t size);

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so that nothing the
// process opens later takes their place (a socket on descriptor 2 would receive log lines).
Result<void> ensure_standard_streams();

// Sets the core-dump limit to zero: a crash must not write the process's memory to disk.
Result<void> disable_core_dumps();

// The user logged in at the console, where the system has that notion (macOS); none on Linux or
// when nobody (or root) is logged in.
std::optional<uid_t> console_user();

}  // namespace vesk_service::platform
