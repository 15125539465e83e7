#include "ipc_server/request_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "log/log.h"

namespace vesk_service::ipc_server {
namespace {

using platform::FileDescriptor;
using Progress = Client::Progress;
using Stage = Client::Stage;

constexpr log::Target LOG{"vesk_service::ipc_server"};

// Every reader and every waiting reply may be open at once, plus the connection just accepted.
constexpr std::size_t SLOTS = MOST_READING + MOST_REPLYING + 1;

bool lacks_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void RefusalNotice::note(uid_t user) {
  const TimePoint now = clock_.now();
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

RequestLoop::RequestLoop(FileDescriptor listener, const RequestHandler& handler,
                         std::optional<uid_t> owner, const platform::Clock& clock)
    : listener_(std::move(listener)),
      handler_(handler),
      owner_(owner),
      clock_(clock),
      clients_(std::make_unique<Client[]>(SLOTS)),
      refusals_(clock) {
  polled_.reserve(SLOTS + 1);
  polled_clients_.reserve(SLOTS);
}

[[gnu::hot]] void RequestLoop::run() {
  while (true) turn(std::nullopt);
}

[[gnu::hot]] void RequestLoop::turn(std::optional<std::chrono::milliseconds> longest) {
  // With nobody else to serve, waiting in accept() is all there is to do, and costs one call a
  // connection instead of two.
  if (!longest && idle()) {
    set_accept_waits(true);
    accept_one();
    expire();
    return;
  }
  // Others are served meanwhile: accept only when poll() says a connection waits, and even then
  // never wait in accept() (should the client have gone in between).
  set_accept_waits(false);
  wait_for_events(longest);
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

[[gnu::hot]] bool RequestLoop::idle() const {
  return open_clients_ == 0 && clock_.now() >= accept_paused_until_;
}

// Switches the listener between waiting and not, with a call only when that changes.
void RequestLoop::set_accept_waits(bool waits) {
  if (waits == accept_waits_) return;
  const int flags = ::fcntl(listener_.get(), F_GETFL);
  if (flags < 0) return;
  const int wanted = waits ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (::fcntl(listener_.get(), F_SETFL, wanted) == 0) accept_waits_ = waits;
}

void RequestLoop::wait_for_events(std::optional<std::chrono::milliseconds> longest) {
  polled_.clear();
  polled_clients_.clear();
  const TimePoint now = clock_.now();
  const bool accepting = now >= accept_paused_until_;
  polled_.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
  TimePoint earliest = accepting ? TimePoint::max() : accept_paused_until_;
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
  long long timeout = -1;
  if (earliest != TimePoint::max()) {
    timeout = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
  }
  if (longest && (timeout < 0 || timeout > longest->count())) timeout = longest->count();
  const int wait = timeout < 0 ? -1 : static_cast<int>(std::min<long long>(timeout, 1 << 30));
  if (::poll(polled_.data(), static_cast<nfds_t>(polled_.size()), wait) < 0) {
    for (pollfd& entry : polled_) entry.revents = 0;
    // Out of memory for the poll itself: a pause instead of a spin.
    if (errno != EINTR) std::this_thread::sleep_for(ACCEPT_PAUSE);
  }
}

[[gnu::hot]] void RequestLoop::accept_one() {
  FileDescriptor connection = platform::accept_connection(listener_.get());
  if (!connection.valid()) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
    LOG.error("IPC accept error: ", platform::error_text(error));
    if (lacks_resources(error)) accept_paused_until_ = clock_.now() + ACCEPT_PAUSE;
    return;
  }
  const Result<platform::PeerCredentials> peer = platform::peer_credentials(connection.get());
  if (!admits(peer)) return;
  Client* client = free_slot();
  if (client == nullptr) return;
  client->open(std::move(connection), peer.value(), clock_.now() + READ_DEADLINE, next_order_++);
  ++open_clients_;
  // A client has usually sent its whole request before it is accepted.
  advance(*client);
  if (client->stage() != Stage::Closed && client->reading()) {
    drop_oldest_past(MOST_READING, &Client::reading,
                     "too many connections waiting; the oldest was dropped");
  }
}

// Only root and the owner of the secret file can sign; anyone else is turned away before a byte
// is read. The socket file already keeps others out; this holds should its mode not. Whoever the
// system cannot name is turned away too: what a request may do depends on who sent it.
[[gnu::hot]] bool RequestLoop::admits(const Result<platform::PeerCredentials>& peer) {
  if (peer.ok() && (!owner_ || peer.value().uid == 0 || peer.value().uid == *owner_)) return true;
  refusals_.note(peer.ok() ? peer.value().uid : static_cast<uid_t>(-1));
  return false;
}

[[gnu::hot]] Client* RequestLoop::free_slot() {
  for (std::size_t i = 0; i < SLOTS; ++i) {
    if (clients_[i].stage() == Stage::Closed) return &clients_[i];
  }
  // Not reached: the bounds on readers and replies keep a slot free for every accept.
  return nullptr;
}

[[gnu::hot]] void RequestLoop::advance(Client& client) {
  if (client.stage() == Stage::Reply) {
    write(client);
  } else {
    read(client);
  }
}

[[gnu::hot]] void RequestLoop::read(Client& client) {
  const bool room = large_holder_ == nullptr || large_holder_ == &client;
  Result<Progress> progress = client.read_available(room);
  if (client.large() && client.stage() != Stage::AwaitingRoom) large_holder_ = &client;
  if (!progress.ok()) {
    drop(client, progress.error());
    return;
  }
  if (client.stage() == Stage::Complete) execute(client);
}

[[gnu::hot]] void RequestLoop::execute(Client& client) {
  Handled handled = handler_(client.body(), client.peer());
  client.release_body();
  if (handled.reply.empty()) {
    finish(client, handled.outcome);
    return;
  }
  client.start_reply(std::move(handled.reply), handled.on_reply_failure,
                     clock_.now() + WRITE_DEADLINE);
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

void RequestLoop::write(Client& client) {
  Result<Progress> progress = client.write_available();
  if (!progress.ok()) {
    drop(client, progress.error());
    return;
  }
  if (progress.value() == Progress::Finished) close(client);
}

// Gives every client whose deadline has passed one last chance with what has arrived or drained
// meanwhile (a command may have held the loop for seconds), then drops it.
[[gnu::hot]] void RequestLoop::expire() {
  if (open_clients_ == 0) return;
  for (std::size_t i = 0; i < SLOTS; ++i) {
    Client& client = clients_[i];
    if (client.stage() == Stage::Closed || clock_.now() < client.deadline()) continue;
    advance(client);
    if (client.stage() == Stage::Closed || clock_.now() < client.deadline()) continue;
    drop(client, platform::error_text(EAGAIN));
  }
}

// Drops the oldest of the clients that `belongs` picks while there are more than `most`.
void RequestLoop::drop_oldest_past(std::size_t most, bool (Client::*belongs)() const,
                                   std::string_view cause) {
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

// Ends a client that failed with `cause`, with its line: "Read frame: {}" while reading, "Write
// frame: {}" while replying, unless the reply's delivery does not matter.
void RequestLoop::drop(Client& client, std::string_view cause) {
  if (client.reading()) {
    finish(client, fail(with_context("Read frame", cause)));
  } else if (client.reply_failure() == ReplyFailure::Reported) {
    finish(client, fail(with_context("Write frame", cause)));
  } else {
    close(client);
  }
}

void RequestLoop::finish(Client& client, const Result<void>& outcome) {
  if (!outcome.ok()) LOG.warn("IPC error: ", outcome.error());
  close(client);
}

[[gnu::hot]] void RequestLoop::close(Client& client) {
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

}  // namespace vesk_service::ipc_server
