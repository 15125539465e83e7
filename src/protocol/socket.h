// Where the service listens and how a client reaches it: the socket path, its override for
// development and tests, and the Unix-domain address both sides use. Pure functions; any thread.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "result.h"

namespace vesk_service::protocol {

inline constexpr std::string_view SOCKET_PATH = "/tmp/vesk-service.sock";

// VESK_SERVICE_SOCKET when it is set and not empty, otherwise SOCKET_PATH.
std::string socket_path();

// The address of a Unix-domain socket at `path`; fails when the path does not fit.
Result<sockaddr_un> socket_address(const std::string& path);

// A connected stream to the socket at `path`; the failure is the system's text.
Result<platform::FileDescriptor> connect_to_socket(const std::string& path);

// A connected stream to the socket at `path`, whoever serves it, made within `limit`; invalid on
// failure, with `error` the system's error number: EACCES when the socket file refuses this user,
// ETIMEDOUT when the server's queue stayed full for the whole limit.
struct ConnectAttempt {
  platform::FileDescriptor socket;
  int error = 0;
};
ConnectAttempt connect_within(const std::string& path, std::chrono::milliseconds limit);

// A connection to the service at `path` for a client running as `client_user`, made within
// `limit`, and only when the server may be trusted with a signed request: it must be root or the
// client's own user, or else anyone who got to the path first would read the request and answer
// in the service's place. Failure texts: "P is served by uid 501, not by root; nothing was sent",
// "P serves only root and the secret file's owner; you are uid 502" (the socket file refused the
// connection), "the service at P took no connection within 5000 ms" (its queue stayed full),
// "the service is not running at P ({system's text})".
Result<platform::FileDescriptor> connect_to_service(const std::string& path, uid_t client_user,
                                                    std::chrono::milliseconds limit);

}  // namespace vesk_service::protocol
