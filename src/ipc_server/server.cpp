#include "ipc_server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "json/arena.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/socket.h"

namespace vesk_service::ipc_server {
namespace {

using platform::FileDescriptor;

constexpr log::Target LOG{"vesk_service::ipc_server"};

// Out of descriptors or memory, the next accept fails the same way at once: a short pause keeps
// the loop from spinning and flooding the log until resources come back.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

bool lacks_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

Result<FileDescriptor> open_listener(const std::string& socket_path) {
  // A socket that answers belongs to a running service, which must keep it. A stale socket from
  // an earlier run (or any other file) is removed; a directory is not.
  if (protocol::connect_to_socket(socket_path).ok()) return fail(platform::error_text(EADDRINUSE));
  ::unlink(socket_path.c_str());

  FileDescriptor listener = platform::open_socket(AF_UNIX, SOCK_STREAM);
  if (!listener.valid()) return fail(platform::last_error_text());
  Result<sockaddr_un> address = protocol::socket_address(socket_path);
  if (!address.ok()) return fail(address.error());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.value()),
             sizeof address.value()) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return fail(platform::last_error_text());
  }
  // Any local user may connect; each request is judged by its signature.
  ::chmod(socket_path.c_str(), 0666);
  return listener;
}

// Reads one frame, hands it to the handler and logs the outcome; the connection is closed when
// this returns.
void serve_connection(FileDescriptor connection_fd, const RequestHandler& handler) {
  protocol::Connection connection{connection_fd.get(),
                                  protocol::Clock::now() + protocol::READ_DEADLINE};
  Result<void> outcome;
  {
    // The body lives in pages of its own beyond a small size, all given back when this ends.
    json::Arena body_memory;
    Result<std::uint32_t> length = protocol::read_frame_length(connection);
    if (length.ok()) {
      const std::span<char> body(body_memory.allocate_bytes(length.value()), length.value());
      Result<void> read = protocol::read_exact(connection, body);
      outcome = read.ok() ? handler(connection, std::string_view(body.data(), body.size()))
                          : fail(with_context("Read frame", read.error()));
    } else {
      outcome = fail(with_context("Read frame", length.error()));
    }
  }
  if (!outcome.ok()) LOG.warn("IPC error: ", outcome.error());
  connection_fd.reset();
}

}  // namespace

Result<void> run_server(const std::string& socket_path, const RequestHandler& handler) {
  Result<FileDescriptor> listener = open_listener(socket_path);
  if (!listener.ok()) return fail(listener.error());
  LOG.info("IPC server listening on ", socket_path);
  while (true) {
    FileDescriptor connection = platform::accept_connection(listener.value().get());
    if (!connection.valid()) {
      const int error = errno;
      LOG.error("IPC accept error: ", platform::error_text(error));
      if (lacks_resources(error)) std::this_thread::sleep_for(ACCEPT_PAUSE);
      continue;
    }
    serve_connection(std::move(connection), handler);
  }
}

}  // namespace vesk_service::ipc_server
