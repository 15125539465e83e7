// An owned file descriptor, the ways this service opens one, and moving whole buffers through
// one. Every opener here makes the descriptor close-on-exec from its creation, so no child
// inherits more than the streams it is given. Move-only; one owner at a time, on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <utility>

#include "result.h"

namespace vesk_service::platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes ownership of `fd`; a negative value means none.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes the descriptor now; errno is kept as it was, so a caller may still report it.
  void reset();
  // Gives the descriptor up without closing it: the caller closes it, for one whose close()
  // result matters (a file just written).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added to `flags`. Invalid, with errno set, on failure; a path holding
// a NUL byte, which open(2) would silently cut short, fails with EINVAL.
FileDescriptor open_file(const std::string& path, int flags, mode_t mode = 0);

// The same for `name` inside the folder open at `folder` (openat(2)).
FileDescriptor open_file_at(int folder, const std::string& name, int flags, mode_t mode = 0);

// The folder `name` inside the folder open at `folder`, for reading, a link at `name` not
// followed.
FileDescriptor open_folder_at(int folder, const std::string& name);

// Takes flock()'s exclusive lock on the open file `fd` without waiting: it holds until every
// descriptor of that open file is closed, and no other open of the file can take it meanwhile.
// False, with errno set (EWOULDBLOCK when another holds it), on failure.
bool lock_exclusively(int fd);

// A second descriptor for the same open file. Invalid, with errno set, on failure.
FileDescriptor duplicate(int fd);

// When a transfer must be done by; past it, reads and writes fail with the system's text for
// EAGAIN, even when bytes are waiting.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();

// Fills all of `buffer` from `fd`, resuming after signal interruptions. Failure texts: "failed to
// fill whole buffer" when the stream ends early, otherwise the system's. With a deadline `fd` must
// be a socket: each read is tried without blocking first, then waits for readiness.
Result<void> read_exact(int fd, std::span<char> buffer, Deadline deadline = NO_DEADLINE);

// Writes all of `bytes` to `fd`, resuming after signal interruptions; "failed to write whole
// buffer" when a write accepts nothing. A deadline works as for read_exact(); a socket written
// with one raises no SIGPIPE when its peer has gone, the write fails with EPIPE instead.
Result<void> write_all(int fd, std::span<const char> bytes, Deadline deadline = NO_DEADLINE);

// A new file named after `path_template` (ending in XXXXXX, which is replaced in place), opened
// for reading and writing with mode 0600. Invalid, with errno set, on failure.
FileDescriptor create_unique_file(std::string& path_template);

}  // namespace vesk_service::platform
