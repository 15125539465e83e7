// A TCP listener on 127.0.0.1 at a free ephemeral port, for probing and port-release tests.
// Connections wait in its backlog until counted; nothing is accepted behind the test's back.
#pragma once

#include <cstdint>

#include "platform/file_descriptor.h"

namespace vesk_service::testing {

class TcpListener {
 public:
  explicit TcpListener(int backlog = 64);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Accepts and closes every connection waiting in the backlog; returns how many there were.
  int accept_waiting();
  // Stops listening; the port is then free (and stays free unless someone else takes it).
  void close();

 private:
  platform::FileDescriptor socket_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
std::uint16_t free_port();

}  // namespace vesk_service::testing
