// The control socket: prepares the listening socket, then serves it forever on the calling
// thread (the main thread); nothing else may call it. Every connection still being read is read
// as its bytes arrive, and a complete frame is handled at once: one at a time, in the order the
// frames complete, with nothing else running meanwhile. A reply that the socket does not take at
// once is finished later. Each connection has its own deadlines, and the number of connections
// and of large bodies at a time is bounded, so no client can hold up another.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ipc_server/client.h"
#include "result.h"

namespace vesk_service::ipc_server {

// What handling one frame body came to.
struct Handled {
  // The reply frame's body; empty when no reply is due (a reply is never empty).
  std::string reply;
  ReplyFailure on_reply_failure = ReplyFailure::Reported;
  // A failure text to log as "IPC error: {}".
  Result<void> outcome;
};

// Handles one request body, which is borrowed for the call.
using RequestHandler = std::function<Handled(std::string_view body)>;

// At most this many connections are read at a time; past that, the oldest is dropped.
inline constexpr std::size_t MOST_READING = 64;
// At most this many replies wait for their clients to take them; past that, the oldest goes.
inline constexpr std::size_t MOST_REPLYING = 64;

// Serves forever. With an `owner`, only root and that user may connect: anyone else's
// connection is closed unread. Returns only when the socket cannot be prepared, with the
// system's error (the text for "address in use" when a running service answers at the path);
// the caller turns that into the fatal "Failed to bind IPC socket" report.
Result<void> run_server(const std::string& socket_path, const RequestHandler& handler,
                        std::optional<uid_t> owner);

}  // namespace vesk_service::ipc_server
