/*
 * Wraps socketpair so tests can play the client over real sockets. Each end is owned by a
 * FileDescriptor and made close-on-exec.
 */
#include "support/socket_pair.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/require.h"

namespace vesk_service::testing {

SocketPair::SocketPair() {
  // macOS has no SOCK_CLOEXEC: the flag is set right after, before a test can spawn a child.
  int fds[2];
  require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "a socket pair");
  // The ends are wrapped before the fcntl check, so a failing require still leaves both owned.
  ours_ = platform::FileDescriptor(fds[0]);
  peer_ = platform::FileDescriptor(fds[1]);
  require(fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0,
          "a close-on-exec socket pair");
}

protocol::Connection SocketPair::connection() const {
  // time_point::max() serves as a deadline that is never reached.
  return protocol::Connection{ours_.get(), protocol::Clock::time_point::max()};
}

void SocketPair::send(std::string_view bytes) const {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = ::write(peer_.get(), bytes.data() + sent, bytes.size() - sent);
    // A failed or zero-length write stops the test instead of looping forever.
    require(count > 0, "writing from the peer");
    sent += static_cast<std::size_t>(count);
  }
}

std::string SocketPair::read_all_from_peer() const {
  std::string received;
  char buffer[4096];
  // Blocks until our side is closed; while ours stays open, this never returns.
  for (ssize_t count; (count = ::read(peer_.get(), buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

std::size_t SocketPair::pending() const {
  char buffer[64];
  // MSG_PEEK leaves the bytes in place and MSG_DONTWAIT returns at once, so an empty socket yields
  // 0 rather than blocking.
  const ssize_t count = recv(ours_.get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace vesk_service::testing
