#include "ipc_server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "protocol/socket.h"

namespace vesk_service::ipc_server {
namespace {

using platform::FileDescriptor;
using Progress = Client::Progress;
using Stage = Client::Stage;

constexpr log::Target LOG{"vesk_service::ipc_server"};

// Out of descriptors or memory, the next accept fails the same way at once: a short pause keeps
// the loop from spinning and flooding the log until resources come back.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// Every reader and every waiting reply may be open at once, plus the connection just accepted.
constexpr std::size_t SLOTS = MOST_READING + MOST_REPLYING + 1;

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
  // Any local user may reach the socket; who is served is decided per connection.
  ::chmod(socket_path.c_str(), 0666);
  return listener;
}

// At most one refusal line a second, so that a user who connects in a loop cannot flood the
// log; the next line says how many were left out.
class RefusalNotice {
 public:
  void note(uid_t user) {
    const Clock::time_point now = Clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++left_out_;
      return;
    }
    if (left_out_ == 0) {
      LOG.warn("IPC connection refused: uid ", user, " may not use this service");
    } else {
      LOG.warn("IPC connection refused: uid ", user, " may not use this service (", left_out_,
               " more not logged)");
    }
    logged_ = true;
    last_ = now;
    left_out_ = 0;
  }

 private:
  bool logged_ = false;
  Clock::time_point last_;
  std::size_t left_out_ = 0;
};

class Loop {
 public:
  Loop(FileDescriptor listener, const RequestHandler& handler, std::optional<uid_t> owner)
      : listener_(std::move(listener)),
        handler_(handler),
        owner_(owner),
        clients_(std::make_unique<Client[]>(SLOTS)) {
    polled_.reserve(SLOTS + 1);
    polled_clients_.reserve(SLOTS);
  }

  [[noreturn]] void run() {
    while (true) {
      // With nobody else to serve, waiting in accept() is all there is to do, and costs one call
      // a connection instead of two.
      if (idle()) {
        set_accept_waits(true);
        accept_one();
        expire();
        continue;
      }
      // Others are served meanwhile: accept only when poll() says a connection waits, and even
      // then never wait in accept() (should the client have gone in between).
      set_accept_waits(false);
      wait_for_events();
      for (std::size_t i = 0; i < polled_clients_.size(); ++i) {
        const auto [client, order] = polled_clients_[i];
        // Handling a frame may have dropped a client polled in this round.
        if (polled_[i + 1].revents == 0 || client->stage() == Stage::Closed ||
            client->order() != order) {
          continue;
        }
        advance(*client);
      }
      if ((polled_[0].revents & POLLIN) != 0) accept_one();
      expire();
    }
  }

 private:
  bool idle() const { return open_clients_ == 0 && Clock::now() >= accept_paused_until_; }

  // Switches the listener between waiting and not, with a call only when that changes.
  void set_accept_waits(bool waits) {
    if (waits == accept_waits_) return;
    const int flags = ::fcntl(listener_.get(), F_GETFL);
    if (flags < 0) return;
    const int wanted = waits ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (::fcntl(listener_.get(), F_SETFL, wanted) == 0) accept_waits_ = waits;
  }

  void wait_for_events() {
    polled_.clear();
    polled_clients_.clear();
    const Clock::time_point now = Clock::now();
    const bool accepting = now >= accept_paused_until_;
    polled_.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    Clock::time_point earliest = accepting ? Clock::time_point::max() : accept_paused_until_;
    for (std::size_t i = 0; i < SLOTS; ++i) {
      Client& client = clients_[i];
      if (client.stage() == Stage::Closed) continue;
      earliest = std::min(earliest, client.deadline());
      short events = POLLIN;
      if (client.stage() == Stage::Reply) events = POLLOUT;
      // Those waiting for room to read a large body are left alone until they get it.
      const bool waits_for_room = client.stage() == Stage::AwaitingRoom && large_holder_ != &client;
      polled_.push_back({waits_for_room ? -1 : client.fd(), events, 0});
      polled_clients_.push_back({&client, client.order()});
    }
    int timeout = -1;
    if (earliest != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    if (::poll(polled_.data(), static_cast<nfds_t>(polled_.size()), timeout) < 0) {
      for (pollfd& entry : polled_) entry.revents = 0;
      // Out of memory for the poll itself: a pause instead of a spin.
      if (errno != EINTR) std::this_thread::sleep_for(ACCEPT_PAUSE);
    }
  }

  void accept_one() {
    FileDescriptor connection = platform::accept_connection(listener_.get());
    if (!connection.valid()) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
      LOG.error("IPC accept error: ", platform::error_text(error));
      if (lacks_resources(error)) accept_paused_until_ = Clock::now() + ACCEPT_PAUSE;
      return;
    }
    if (owner_ && !admits(connection.get())) return;
    Client* client = free_slot();
    if (client == nullptr) return;
    client->open(std::move(connection), Clock::now() + READ_DEADLINE, next_order_++);
    ++open_clients_;
    // A client has usually sent its whole request before it is accepted.
    advance(*client);
    if (client->stage() != Stage::Closed && client->reading()) {
      drop_oldest_past(MOST_READING, &Client::reading,
                       "too many connections waiting; the oldest was dropped");
    }
  }

  // Only root and the owner of the secret file can sign; anyone else is turned away before a
  // byte is read.
  bool admits(int connection) {
    Result<uid_t> user = platform::peer_user(connection);
    if (user.ok() && (user.value() == 0 || user.value() == *owner_)) return true;
    refusals_.note(user.ok() ? user.value() : static_cast<uid_t>(-1));
    return false;
  }

  Client* free_slot() {
    for (std::size_t i = 0; i < SLOTS; ++i) {
      if (clients_[i].stage() == Stage::Closed) return &clients_[i];
    }
    // Not reached: the bounds on readers and replies keep a slot free for every accept.
    return nullptr;
  }

  void advance(Client& client) {
    if (client.stage() == Stage::Reply) {
      write(client);
    } else {
      read(client);
    }
  }

  void read(Client& client) {
    const bool room = large_holder_ == nullptr || large_holder_ == &client;
    Result<Progress> progress = client.read_available(room);
    if (client.large() && client.stage() != Stage::AwaitingRoom) large_holder_ = &client;
    if (!progress.ok()) {
      drop(client, progress.error());
      return;
    }
    if (client.stage() == Stage::Complete) execute(client);
  }

  void execute(Client& client) {
    Handled handled = handler_(client.body());
    client.release_body();
    if (handled.reply.empty()) {
      finish(client, handled.outcome);
      return;
    }
    client.start_reply(std::move(handled.reply), handled.on_reply_failure,
                       Clock::now() + WRITE_DEADLINE);
    Result<Progress> progress = client.write_available();
    // A refusal is logged as such, whether or not its reply arrived, and before the connection
    // closes.
    if (!handled.outcome.ok()) LOG.warn("IPC error: ", handled.outcome.error());
    if (!progress.ok()) {
      drop(client, progress.error());
    } else if (progress.value() == Progress::Finished) {
      close(client);
    } else {
      drop_oldest_past(MOST_REPLYING, &Client::replying,
                       "too many replies waiting; the oldest was dropped");
    }
  }

  void write(Client& client) {
    Result<Progress> progress = client.write_available();
    if (!progress.ok()) {
      drop(client, progress.error());
      return;
    }
    if (progress.value() == Progress::Finished) close(client);
  }

  // Gives every client whose deadline has passed one last chance with what has arrived or
  // drained meanwhile (a command may have held the loop for seconds), then drops it.
  void expire() {
    if (open_clients_ == 0) return;
    for (std::size_t i = 0; i < SLOTS; ++i) {
      Client& client = clients_[i];
      if (client.stage() == Stage::Closed || Clock::now() < client.deadline()) continue;
      advance(client);
      if (client.stage() == Stage::Closed || Clock::now() < client.deadline()) continue;
      drop(client, platform::error_text(EAGAIN));
    }
  }

  // Drops the oldest of the clients that `belongs` picks while there are more than `most`.
  void drop_oldest_past(std::size_t most, bool (Client::*belongs)() const, std::string_view cause) {
    while (true) {
      Client* oldest = nullptr;
      std::size_t count = 0;
      for (std::size_t i = 0; i < SLOTS; ++i) {
        Client& client = clients_[i];
        if (client.stage() == Stage::Closed || !(client.*belongs)()) continue;
        ++count;
        if (oldest == nullptr || client.order() < oldest->order()) oldest = &client;
      }
      if (count <= most) return;
      drop(*oldest, cause);
    }
  }

  // Ends a client that failed with `cause`, with its line: "Read frame: {}" while reading,
  // "Write frame: {}" while replying, unless the reply's delivery does not matter.
  void drop(Client& client, std::string_view cause) {
    if (client.reading()) {
      finish(client, fail(with_context("Read frame", cause)));
    } else if (client.reply_failure() == ReplyFailure::Reported) {
      finish(client, fail(with_context("Write frame", cause)));
    } else {
      close(client);
    }
  }

  void finish(Client& client, const Result<void>& outcome) {
    if (!outcome.ok()) LOG.warn("IPC error: ", outcome.error());
    close(client);
  }

  void close(Client& client) {
    client.close();
    --open_clients_;
    if (large_holder_ != &client) return;
    // The next large body in line, by age, may be read now.
    large_holder_ = nullptr;
    for (std::size_t i = 0; i < SLOTS; ++i) {
      Client& waiting = clients_[i];
      if (waiting.stage() != Stage::AwaitingRoom) continue;
      if (large_holder_ == nullptr || waiting.order() < large_holder_->order()) {
        large_holder_ = &waiting;
      }
    }
  }

  FileDescriptor listener_;
  const RequestHandler& handler_;
  const std::optional<uid_t> owner_;
  std::unique_ptr<Client[]> clients_;
  std::size_t open_clients_ = 0;  // clients_ not Closed
  // The one client allowed to hold a large body, from its header until it closes.
  Client* large_holder_ = nullptr;
  std::uint64_t next_order_ = 0;
  Clock::time_point accept_paused_until_;
  bool accept_waits_ = true;  // the listener is made blocking
  RefusalNotice refusals_;
  // This round's poll entries: the listener first, then the clients in polled_clients_ order,
  // each with the order it had when polled.
  std::vector<pollfd> polled_;
  std::vector<std::pair<Client*, std::uint64_t>> polled_clients_;
};

}  // namespace

Result<void> run_server(const std::string& socket_path, const RequestHandler& handler,
                        std::optional<uid_t> owner) {
  Result<FileDescriptor> listener = open_listener(socket_path);
  if (!listener.ok()) return fail(listener.error());
  LOG.info("IPC server listening on ", socket_path);
  Loop loop(std::move(listener).value(), handler, owner);
  loop.run();
}

}  // namespace vesk_service::ipc_server
