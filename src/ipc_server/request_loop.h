// The request loop over a listening socket: every connection still being read is read as its
// bytes arrive, and a complete frame is handled at once, one at a time, in the order the frames
// complete, with nothing else running meanwhile. A reply that the socket does not take at once is
// finished later. Each connection has its own deadlines, judged by the clock the loop is given,
// and the number of connections and of large bodies at a time is bounded, so no client can hold
// up another. One thread only: the one that runs it.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc_server/client.h"
#include "platform/clock.h"
#include "platform/file_descriptor.h"
#include "platform/platform.h"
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

// Handles one request body from `requester` (who connected); both are borrowed for the call.
using RequestHandler =
    std::function<Handled(std::string_view body, const platform::PeerCredentials& requester)>;

// At most this many connections are read at a time; past that, the oldest is dropped.
inline constexpr std::size_t MOST_READING = 64;
// At most this many replies wait for their clients to take them; past that, the oldest goes.
inline constexpr std::size_t MOST_REPLYING = 64;

// Out of descriptors or memory, the next accept fails the same way at once: a pause keeps the
// loop from spinning and flooding the log until resources come back.
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// At most one refusal line a second, so that a user who connects in a loop cannot flood the
// log; the next line says how many were left out.
class RefusalNotice {
 public:
  explicit RefusalNotice(const platform::Clock& clock) : clock_(clock) {}
  void note(uid_t user);

 private:
  const platform::Clock& clock_;
  bool logged_ = false;
  TimePoint last_;
  std::size_t left_out_ = 0;
};

class RequestLoop {
 public:
  // Serves `listener` with `handler`; with an `owner`, only root and that user are served and
  // anyone else's connection is closed unread. `handler` and `clock` are borrowed for the
  // loop's life.
  RequestLoop(platform::FileDescriptor listener, const RequestHandler& handler,
              std::optional<uid_t> owner, const platform::Clock& clock);
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  // Turns forever, waiting as long as there is nothing to do.
  [[noreturn]] void run();

  // One round: waits at most `longest` for something to happen (with no limit, and nobody else
  // to serve, in accept() itself), then reads, handles, writes, accepts and drops what is due.
  void turn(std::optional<std::chrono::milliseconds> longest);

  // How many connections are open: being read, handled or answered.
  std::size_t open_clients() const { return open_clients_; }

 private:
  bool idle() const;
  void set_accept_waits(bool waits);
  void wait_for_events(std::optional<std::chrono::milliseconds> longest);
  void accept_one();
  bool admits(const Result<platform::PeerCredentials>& peer);
  Client* free_slot();
  void advance(Client& client);
  void read(Client& client);
  void execute(Client& client);
  void write(Client& client);
  void expire();
  void drop_oldest_past(std::size_t most, bool (Client::*belongs)() const, std::string_view cause);
  void drop(Client& client, std::string_view cause);
  void finish(Client& client, const Result<void>& outcome);
  void close(Client& client);

  platform::FileDescriptor listener_;
  const RequestHandler& handler_;
  const std::optional<uid_t> owner_;
  const platform::Clock& clock_;
  std::unique_ptr<Client[]> clients_;
  std::size_t open_clients_ = 0;  // clients_ not Closed
  // The one client allowed to hold a large body, from its header until it closes.
  Client* large_holder_ = nullptr;
  std::uint64_t next_order_ = 0;
  TimePoint accept_paused_until_;
  bool accept_waits_ = true;  // the listener is made blocking
  RefusalNotice refusals_;
  // This round's poll entries: the listener first, then the clients in polled_clients_ order,
  // each with the order it had when polled.
  std::vector<pollfd> polled_;
  std::vector<std::pair<Client*, std::uint64_t>> polled_clients_;
};

}  // namespace vesk_service::ipc_server
