/*
 * Implements the connection's nonblocking state machine. open resets it to Header; read_available
 * moves it through AwaitingRoom and Body to Complete; start_reply switches it to Reply;
 * write_available sends the length prefix and the reply. The first read of a connection makes an
 * arena and takes up to FIRST_READ bytes in one call, so a small body can stay where it landed.
 * release_body and close give that arena back. Every socket call passes MSG_DONTWAIT and returns
 * Waiting rather than blocking, so the loop calls again once the socket is ready.
 */
#include "ipc_server/client.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.h"
#include "protocol/frame.h"

namespace vesk_service::ipc_server {
namespace {

// What the first read of a connection takes: a small request whole.
constexpr std::size_t FIRST_READ = 1024;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One read that does not wait: the count, 0 at the end of the stream, or -1 with errno set.
ssize_t receive(int fd, char* data, std::size_t size) {
  while (true) {
    const ssize_t count = ::recv(fd, data, size, MSG_DONTWAIT);
    // Only EINTR is retried; success, end of stream and every other error return at once, with
    // errno left for the caller to inspect.
    if (count >= 0 || errno != EINTR) return count;
  }
}

}  // namespace

[[gnu::hot]] void Client::open(platform::FileDescriptor connection, platform::PeerCredentials peer,
                               TimePoint deadline, std::uint64_t order) {
  connection_ = std::move(connection);
  peer_ = peer;
  stage_ = Stage::Header;
  deadline_ = deadline;
  order_ = order;
  // Every per-connection field is reset here, so a Client that served an earlier connection starts
  // clean.
  large_ = false;
  header_filled_ = 0;
  early_ = nullptr;
  early_room_ = 0;
  early_size_ = 0;
  length_ = 0;
  body_filled_ = 0;
  reply_sent_ = 0;
  reply_failure_ = ReplyFailure::Reported;
}

[[gnu::hot]] void Client::close() {
  connection_.reset();
  stage_ = Stage::Closed;
  release_body();
  // Swapping with an empty string gives back the reply's capacity, which clear() would keep.
  std::string().swap(reply_);
}

[[gnu::hot]] Result<Client::Progress> Client::read_available(bool room_for_large) {
  if (stage_ == Stage::Header) {
    Result<Progress> header = read_header();
    if (!header.ok() || header.value() == Progress::Waiting) return header;
  }
  if (stage_ == Stage::AwaitingRoom) {
    // A small body goes straight on; a large one stays in AwaitingRoom until the caller passes
    // room_for_large.
    if (large_ && !room_for_large) return Progress::Waiting;
    make_room_for_body();
  }
  if (stage_ == Stage::Body) return read_body();
  return Progress::Finished;
}

[[gnu::hot]] Result<Client::Progress> Client::read_header() {
  while (header_filled_ < header_.size()) {
    // A small request has usually arrived whole by the time it is accepted: the first read
    // takes the length and what follows together, into memory where the body may stay.
    const bool first = !memory_;
    // No arena yet means nothing has been read on this connection.
    if (first) {
      memory_.emplace();
      early_ = memory_->allocate_bytes(FIRST_READ);
    }
    const ssize_t count =
        first ? receive(fd(), early_, FIRST_READ)
              : receive(fd(), header_.data() + header_filled_, header_.size() - header_filled_);
    if (count < 0 && would_block(errno)) return Progress::Waiting;
    if (count < 0) return fail(platform::last_error_text());
    // End of stream before the four length bytes arrive means the peer closed early.
    if (count == 0) return fail("failed to fill whole buffer");
    std::size_t got = static_cast<std::size_t>(count);
    // Example: a first read of 300 bytes puts 4 in header_, moves early_ past them, and sets
    // early_room_ to 1020 and early_size_ to 296. A first read of only 2 bytes leaves early_size_
    // at 0, and the next reads fill header_ directly from offset 2.
    if (first) {
      const std::size_t for_header = std::min(got, header_.size());
      std::memcpy(header_.data(), early_, for_header);
      early_ += for_header;
      early_room_ = FIRST_READ - for_header;
      early_size_ = got - for_header;
      got = for_header;
    }
    header_filled_ += got;
  }
  Result<std::uint32_t> length = protocol::decode_frame_length(header_);
  if (!length.ok()) return fail(length.error());
  length_ = length.value();
  large_ = length_ > LARGE_BODY;
  // Bytes past the frame are never looked at.
  early_size_ = std::min<std::size_t>(early_size_, length_);
  stage_ = Stage::AwaitingRoom;
  return Progress::Finished;
}

void Client::make_room_for_body() {
  // Example: a 500-byte body fits the 1020 bytes left and is read in place; a 5000-byte body gets
  // its own allocation, and the early bytes are copied to its start.
  if (length_ <= early_room_) {
    body_ = std::span<char>(early_, length_);
  } else {
    body_ = std::span<char>(memory_->allocate_bytes(length_), length_);
    std::memcpy(body_.data(), early_, early_size_);
  }
  // Reading resumes after the bytes already there. A zero-length or fully arrived body skips the
  // loop in read_body and completes at once.
  body_filled_ = early_size_;
  stage_ = Stage::Body;
}

[[gnu::hot]] Result<Client::Progress> Client::read_body() {
  while (body_filled_ < body_.size()) {
    const ssize_t count = receive(fd(), body_.data() + body_filled_, body_.size() - body_filled_);
    if (count < 0 && would_block(errno)) return Progress::Waiting;
    if (count < 0) return fail(platform::last_error_text());
    if (count == 0) return fail("failed to fill whole buffer");
    body_filled_ += static_cast<std::size_t>(count);
  }
  stage_ = Stage::Complete;
  return Progress::Finished;
}

[[gnu::hot]] void Client::release_body() {
  body_ = {};
  memory_.reset();
}

[[gnu::hot]] void Client::start_reply(std::string reply, ReplyFailure on_failure,
                                      TimePoint deadline) {
  reply_ = std::move(reply);
  // header_ is no longer needed for the request, so it now holds the reply's length prefix.
  header_ = protocol::frame_header(static_cast<std::uint32_t>(reply_.size()));
  reply_sent_ = 0;
  reply_failure_ = on_failure;
  deadline_ = deadline;
  stage_ = Stage::Reply;
}

[[gnu::hot]] Result<Client::Progress> Client::write_available() {
  const std::size_t total = header_.size() + reply_.size();
  while (reply_sent_ < total) {
    // The length and the body leave in one call, so that the length alone never wakes the
    // client.
    iovec parts[2];
    int count = 0;
    // reply_sent_ counts the header bytes too. Example: after 6 bytes are sent, the header is done
    // and the reply resumes at offset 2.
    if (reply_sent_ < header_.size()) {
      parts[count++] = {header_.data() + reply_sent_, header_.size() - reply_sent_};
      parts[count++] = {reply_.data(), reply_.size()};
    } else {
      const std::size_t offset = reply_sent_ - header_.size();
      parts[count++] = {reply_.data() + offset, reply_.size() - offset};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    const ssize_t sent = ::sendmsg(fd(), &message, MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && would_block(errno)) return Progress::Waiting;
    if (sent < 0) return fail(platform::last_error_text());
    if (sent == 0) return fail("failed to write whole buffer");
    reply_sent_ += static_cast<std::size_t>(sent);
  }
  return Progress::Finished;
}

}  // namespace vesk_service::ipc_server
