// A connected Unix-domain socket pair: `ours` is the side the code under test uses, `peer` plays
// the client. One thread at a time, except that the peer may be written from another thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "protocol/frame.h"

namespace vesk_service::testing {

class SocketPair {
 public:
  SocketPair();

  int ours() const { return ours_.get(); }
  int peer() const { return peer_.get(); }
  // A connection on our side without a deadline.
  protocol::Connection connection() const;

  // Writes all of `bytes` from the peer.
  void send(std::string_view bytes) const;
  void close_peer() { peer_.reset(); }
  // Reads on the peer until our side is closed.
  std::string read_all_from_peer() const;
  // How many bytes (up to 64) still wait on our side, unread.
  std::size_t pending() const;

  void close_ours() { ours_.reset(); }

 private:
  platform::FileDescriptor ours_;
  platform::FileDescriptor peer_;
};

}  // namespace vesk_service::testing
