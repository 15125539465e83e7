/*
 * Turns the socket path into a Unix-domain address and connects to it, with or without a time
 * limit and with or without a check on who serves it. connect_to_socket() and connect_within()
 * share connect_unix(), which opens the stream and bounds only the connect itself.
 * connect_to_service() builds on connect_within(): it turns the error number into a sentence, then
 * reads the peer's credentials before anything is written.
 */
#include "protocol/socket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace vesk_service::protocol {

std::string socket_path() {
  const char* overridden = std::getenv("VESK_SERVICE_SOCKET");
  // An empty override counts as unset.
  if (overridden != nullptr && overridden[0] != '\0') return overridden;
  return std::string(SOCKET_PATH);
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit, hence >=: a path of exactly sizeof sun_path
  // characters would leave no room for the NUL the memcpy below copies.
  if (path.size() >= sizeof address.sun_path) return fail(platform::error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

namespace {

timeval as_timeval(std::chrono::milliseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  // Example: 1500 ms gives 1 second and (1500 - 1000) * 1000 = 500000 microseconds.
  return timeval{static_cast<time_t>(seconds.count()),
                 static_cast<suseconds_t>((span - seconds).count() * 1000)};
}

// Invalid, with errno set, when the connection cannot be made. With a `limit`, a connect that
// would wait for room in a full queue waits at most that long (EAGAIN or ETIMEDOUT then).
platform::FileDescriptor connect_unix(const sockaddr_un& address,
                                      std::optional<std::chrono::milliseconds> limit) {
  platform::FileDescriptor socket = platform::open_socket(AF_UNIX, SOCK_STREAM);
  if (!socket.valid()) return socket;
  // Computed even without a limit, but used only when there is one.
  const timeval waiting = as_timeval(limit.value_or(std::chrono::milliseconds(0)));
  // The send timeout is what bounds a blocking connect waiting for room in a full listen queue; on
  // expiry the connect fails with EAGAIN or ETIMEDOUT.
  if (limit && ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &waiting, sizeof waiting) != 0) {
    socket.reset();
    return socket;
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    socket.reset();
    return socket;
  }
  // Writes on the connection have deadlines of their own.
  const timeval forever{0, 0};
  // A zero timeval turns the send timeout off again, so writes after the connect are not cut short
  // by the connect's limit.
  if (limit && ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &forever, sizeof forever) != 0) {
    socket.reset();
  }
  return socket;
}

}  // namespace

Result<platform::FileDescriptor> connect_to_socket(const std::string& path) {
  Result<sockaddr_un> address = socket_address(path);
  if (!address.ok()) return fail(address.error());
  platform::FileDescriptor socket = connect_unix(address.value(), std::nullopt);
  if (!socket.valid()) return fail(platform::last_error_text());
  return socket;
}

ConnectAttempt connect_within(const std::string& path, std::chrono::milliseconds limit) {
  ConnectAttempt attempt;
  Result<sockaddr_un> address = socket_address(path);
  if (!address.ok()) {
    attempt.error = ENAMETOOLONG;
    return attempt;
  }
  attempt.socket = connect_unix(address.value(), limit);
  if (attempt.socket.valid()) return attempt;
  // EAGAIN and EWOULDBLOCK from a connect that ran out of time become ETIMEDOUT, the one number
  // callers test for a full queue.
  attempt.error = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
  return attempt;
}

Result<platform::FileDescriptor> connect_to_service(const std::string& path, uid_t client_user,
                                                    std::chrono::milliseconds limit) {
  // Checked first so that a path too long for sun_path is reported as such, not as a service not
  // running there.
  if (!socket_address(path).ok()) return fail(platform::error_text(ENAMETOOLONG));
  ConnectAttempt attempt = connect_within(path, limit);
  if (attempt.error == EACCES) {
    return fail(path + " serves only root and the secret file's owner; you are uid " +
                std::to_string(client_user));
  }
  if (attempt.error == ETIMEDOUT) {
    return fail("the service at " + path + " took no connection within " +
                std::to_string(limit.count()) + " ms");
  }
  if (attempt.error != 0) {
    return fail("the service is not running at " + path + " (" +
                platform::error_text(attempt.error) + ")");
  }
  platform::FileDescriptor socket = std::move(attempt.socket);
  // The peer is identified before any byte is sent, so a server that fails the check below never
  // sees the signed request.
  Result<platform::PeerCredentials> server = platform::peer_credentials(socket.get());
  if (!server.ok()) {
    return fail(with_context("who serves " + path + " cannot be told", server.error()) +
                "; nothing was sent");
  }
  // Example: client uid 501 accepts a server running as 0 or 501 and refuses one running as 502.
  if (server.value().uid != 0 && server.value().uid != client_user) {
    return fail(path + " is served by uid " + std::to_string(server.value().uid) +
                ", not by root; nothing was sent");
  }
  return socket;
}

}  // namespace vesk_service::protocol
