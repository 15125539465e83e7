/*
 * Listens on the loopback address at a port the kernel picks. The port is read back with
 * getsockname. The socket is made non-blocking so that accept_waiting drains only the connections
 * already queued.
 */
#include "support/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/platform.h"
#include "support/require.h"

namespace vesk_service::testing {

TcpListener::TcpListener(int backlog) : socket_(platform::open_socket(AF_INET, SOCK_STREAM)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free ephemeral port.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  require(socket_.valid() &&
              bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(socket_.get(), backlog) == 0 &&
              getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listening on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  // Without O_NONBLOCK, accept_waiting would block on an empty backlog instead of returning its
  // count.
  fcntl(socket_.get(), F_SETFL, fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
}

int TcpListener::accept_waiting() {
  int count = 0;
  while (socket_.valid()) {
    // Each accepted descriptor closes when it goes out of scope at the end of the iteration; an
    // invalid one means nothing more is queued, or an error occurred.
    platform::FileDescriptor connection = platform::accept_connection(socket_.get());
    if (!connection.valid()) break;
    ++count;
  }
  return count;
}

void TcpListener::close() { socket_.reset(); }

// The listener closes on return, so the port is free at that moment and may be taken by anyone
// afterwards.
std::uint16_t free_port() {
  TcpListener listener;
  return listener.port();
}

}  // namespace vesk_service::testing
