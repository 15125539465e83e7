#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "platform/posix.h"

namespace vesk_service::platform {
namespace {

// Waits until `fd` is ready for `events` or the deadline passes. EINTR resumes the wait with the
// time that is left.
Result<void> wait_ready(int fd, short events, Deadline deadline) {
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(error_text(EAGAIN));
    pollfd entry{fd, events, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready > 0) return {};
    if (ready == 0) return fail(error_text(EAGAIN));
    if (errno != EINTR) return fail(last_error_text());
  }
}

// One read or write. With a deadline the call never blocks: it is tried at once (a client has
// usually sent its whole request before it is accepted, and a reply fits the socket buffer),
// and only when it would block does the wait for readiness begin. The deadline is checked
// before every try, so a transfer that is late fails the same way whether or not it would
// have blocked.
template <class Transfer, class Buffer>
ssize_t transfer_once(int fd, short events, Deadline deadline, Transfer transfer, Buffer data,
                      std::size_t size, Result<void>& waited) {
  if (deadline == NO_DEADLINE) return transfer(data, size, 0);
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      waited = fail(error_text(EAGAIN));
      return -1;
    }
    const ssize_t count = transfer(data, size, MSG_DONTWAIT);
    if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return count;
    waited = wait_ready(fd, events, deadline);
    if (!waited.ok()) return -1;
  }
}

}  // namespace

[[gnu::hot]] void FileDescriptor::reset() {
  if (fd_ < 0) return;
  const int saved = errno;
  ::close(fd_);
  errno = saved;
  fd_ = -1;
}

FileDescriptor open_file(const std::string& path, int flags, mode_t mode) {
  return open_file_at(AT_FDCWD, path, flags, mode);
}

FileDescriptor open_file_at(int folder, const std::string& name, int flags, mode_t mode) {
  if (name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return FileDescriptor();
  }
  return FileDescriptor(::openat(folder, name.c_str(), flags | O_CLOEXEC, mode));
}

FileDescriptor open_folder_at(int folder, const std::string& name) {
  return open_file_at(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

bool lock_exclusively(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

FileDescriptor duplicate(int fd) { return FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

FileDescriptor create_unique_file(std::string& path_template) {
  return FileDescriptor(::mkostemp(path_template.data(), O_CLOEXEC));
}

Result<void> read_exact(int fd, std::span<char> buffer, Deadline deadline) {
  const auto receive = [fd](char* data, std::size_t size, int flags) {
    return flags == 0 ? ::read(fd, data, size) : ::recv(fd, data, size, flags);
  };
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    Result<void> waited;
    const ssize_t count = transfer_once(fd, POLLIN, deadline, receive, buffer.data() + filled,
                                        buffer.size() - filled, waited);
    if (!waited.ok()) return waited;
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    if (count == 0) return fail("failed to fill whole buffer");
    filled += static_cast<std::size_t>(count);
  }
  return {};
}

Result<void> write_all(int fd, std::span<const char> bytes, Deadline deadline) {
  const auto send = [fd](const char* data, std::size_t size, int flags) {
    return flags == 0 ? ::write(fd, data, size) : send_without_signal(fd, data, size, flags);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    Result<void> waited;
    const ssize_t count = transfer_once(fd, POLLOUT, deadline, send, bytes.data() + written,
                                        bytes.size() - written, waited);
    if (!waited.ok()) return waited;
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    if (count == 0) return fail("failed to write whole buffer");
    written += static_cast<std::size_t>(count);
  }
  return {};
}

}  // namespace vesk_service::platform
