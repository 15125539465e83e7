/*
 * Runs code as another user in a forked child that drops its groups and ids, and keeps a Unix
 * socket listener owned by such a user alive in a child. Both pass results back over pipes.
 * as_user reads the child's text until the write end closes. ForeignListener reads "ready" when it
 * is built, and reads a byte count once finish() closes the control pipe, which the child takes as
 * its cue to drain its queue.
 */
#include "support/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/socket.h"

namespace vesk_service::testing {
namespace {

bool drop_to(uid_t user) {
  // Groups and gid are changed first, while still root, because after setuid the process can no
  // longer change them; the gid takes the uid's number.
  return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t count = 0;
  // Reads until end of file or an error other than EINTR; an interrupted read is retried.
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
    if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

void write_text(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The listener's child: binds and listens, says "ready" (or "failed"), waits for the parent to
// close the control pipe, then counts the bytes its waiting connections hold.
[[noreturn]] void hold_listener(const std::string& path, bool full_queue, int control,
                                int results) {
  Result<sockaddr_un> address = protocol::socket_address(path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (!address.ok() || listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address.value()),
             sizeof address.value()) != 0 ||
      ::listen(listener, full_queue ? 0 : 16) != 0) {
    write_text(results, "failed");
    ::_exit(1);
  }
  std::vector<int> own;
  // Non-blocking fillers connect until the kernel refuses one because the queue is full, or until
  // a socket cannot be made. Each filler stays open in `own` so that its queued connection stays
  // too.
  while (full_queue) {
    const int filler = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (filler < 0 || !set_nonblocking(filler)) break;
    own.push_back(filler);
    if (::connect(filler, reinterpret_cast<const sockaddr*>(&address.value()),
                  sizeof address.value()) != 0) {
      break;
    }
  }
  write_text(results, "ready");
  (void)read_all(control);
  std::size_t received = 0;
  // A non-blocking accept ends the loop once the queue is empty, and MSG_DONTWAIT stops each recv
  // at the data already sent, so nothing here waits.
  if (set_nonblocking(listener)) {
    int connection = -1;
    while ((connection = ::accept(listener, nullptr, nullptr)) >= 0) {
      char buffer[4096];
      ssize_t count = 0;
      while ((count = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        received += static_cast<std::size_t>(count);
      }
      ::close(connection);
    }
  }
  write_text(results, std::to_string(received));
  ::_exit(0);
}

}  // namespace

std::string as_user(uid_t user, const std::function<std::string()>& work) {
  // Close-on-exec, so that no program started meanwhile holds the pipe open.
  Result<platform::Pipe> pipe = platform::open_pipe();
  if (!pipe.ok()) return "<no pipe>";
  const pid_t child = ::fork();
  if (child == 0) {
    pipe.value().read_end.reset();
    // Exit status 2 makes the parent return "<child failed>".
    if (!drop_to(user)) ::_exit(2);
    write_text(pipe.value().write_end.get(), work());
    ::_exit(0);
  }
  // Dropping the parent's write end lets the read below reach end of file once the child exits.
  pipe.value().write_end.reset();
  std::string text = read_all(pipe.value().read_end.get());
  int status = 0;
  // A failed fork (child < 0) skips the wait and reports failure.
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return text;
}

std::string try_connect(const std::string& path) {
  Result<platform::FileDescriptor> socket = protocol::connect_to_socket(path);
  return socket.ok() ? "connected" : socket.error();
}

ForeignListener::ForeignListener(uid_t user, const std::string& path, bool full_queue) {
  // Close-on-exec, so that a service started meanwhile does not hold the pipes open.
  Result<platform::Pipe> control = platform::open_pipe();
  Result<platform::Pipe> results = platform::open_pipe();
  if (!control.ok() || !results.ok()) return;
  child_ = ::fork();
  if (child_ == 0) {
    control.value().write_end.reset();
    results.value().read_end.reset();
    if (!drop_to(user)) ::_exit(2);
    hold_listener(path, full_queue, control.value().read_end.get(),
                  results.value().write_end.get());
  }
  control_ = std::move(control.value().write_end);
  results_ = std::move(results.value().read_end);
  control.value().read_end.reset();
  results.value().write_end.reset();
  // Exactly five bytes, the length of "ready". A child that wrote "failed" yields "faile", and an
  // early end of file yields fewer bytes; both fail the comparison.
  char ready[5];
  std::size_t got = 0;
  while (child_ > 0 && got < sizeof ready) {
    const ssize_t count = ::read(results_.get(), ready + got, sizeof ready - got);
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  listening_ = child_ > 0 && std::string(ready, got) == "ready";
}

ForeignListener::~ForeignListener() { (void)finish(); }

std::size_t ForeignListener::finish() {
  // Returns 0 when there was no child or finish already ran, so the destructor's call after an
  // explicit one does nothing.
  if (child_ <= 0) return 0;
  control_.reset();
  const std::string count = read_all(results_.get());
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
  std::size_t received = 0;
  // Text that is not a number leaves 0. For example, after "faile" was read in the constructor,
  // the "d" left over here gives 0.
  std::from_chars(count.data(), count.data() + count.size(), received);
  return received;
}

}  // namespace vesk_service::testing
