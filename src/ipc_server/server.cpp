#include "ipc_server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "main/logging.h"
#include "platform/platform.h"

namespace vesk_service::ipc_server {
namespace {

constexpr std::string_view TARGET = "vesk_service::ipc_server";

// A connection that announced a body above this size is followed by handing freed memory back
// to the system. A body takes up to about fifty times its size once read into values, and the
// allocator keeps what it frees after one large request, so this stays small enough that what a
// smaller body leaves behind is under a mebibyte.
constexpr std::uint32_t LARGE_BODY = 16 * 1024;

void log_line(logging::Level level, std::string_view prefix, std::string_view text) {
  if (!logging::enabled(level)) return;
  std::string message;
  message.reserve(prefix.size() + text.size());
  message.append(prefix).append(text);
  logging::log(level, TARGET, message);
}

Result<int> open_listener(const std::string& socket_path) {
  // A stale socket from an earlier run (or any other file) is removed; a directory is not.
  ::unlink(socket_path.c_str());

  int listener = platform::open_socket(AF_UNIX, SOCK_STREAM);
  if (listener < 0) return fail(platform::last_error_text());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    ::close(listener);
    return fail(platform::error_text(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    int saved = errno;
    ::close(listener);
    return fail(platform::error_text(saved));
  }
  // Any local user may connect; each request is judged by its signature.
  ::chmod(socket_path.c_str(), 0666);
  return listener;
}

void serve_connection(int fd, const RequestHandler& handler) {
  Connection connection{fd, Clock::now() + READ_DEADLINE};
  Result<void> outcome;
  // The body is allocated at this length whether or not it then arrives whole.
  std::uint32_t announced = 0;
  {
    Result<std::uint32_t> length = read_frame_length(connection);
    if (length.ok()) {
      announced = length.value();
      Result<std::string> body = read_frame_body(connection, announced);
      outcome = body.ok() ? handler(connection, std::move(body).value())
                          : fail(with_context("Read frame", body.error()));
    } else {
      outcome = fail(with_context("Read frame", length.error()));
    }
  }
  if (!outcome.ok()) log_line(logging::Level::Warn, "IPC error: ", outcome.error());
  ::close(fd);
  if (announced > LARGE_BODY) platform::release_free_memory();
}

}  // namespace

Result<void> run_server(const std::string& socket_path, const RequestHandler& handler) {
  Result<int> listener = open_listener(socket_path);
  if (!listener.ok()) return fail(listener.error());
  log_line(logging::Level::Info, "IPC server listening on ", socket_path);
  while (true) {
    int fd = platform::accept_connection(listener.value());
    if (fd < 0) {
      log_line(logging::Level::Error, "IPC accept error: ", platform::last_error_text());
      continue;
    }
    serve_connection(fd, handler);
  }
}

}  // namespace vesk_service::ipc_server
