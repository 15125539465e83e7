// A connected Unix-domain socket pair: `ours` is the side the code under test uses, `peer` plays
// the client. And the exchange built on it: run a handler on our side, collect what it sent.
// One thread at a time, except that the peer may be written from another thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "protocol/frame.h"
#include "result.h"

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

// What a handler returned and every byte it wrote, frame headers included.
struct Exchange {
  Result<void> result;
  std::string sent;
};

enum class Peer { Listening, Gone };

// Runs `handler` on our side of a fresh pair, then closes our side and reads what it wrote.
// With Peer::Gone the peer is closed before the handler runs. What the handler writes must fit
// the socket buffer, as a reply does.
Exchange exchange(const std::function<Result<void>(const protocol::Connection&)>& handler,
                  Peer peer = Peer::Listening);

}  // namespace vesk_service::testing
