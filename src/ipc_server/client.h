// One accepted connection as the request loop sees it, from accept to close: its frame read as
// the bytes arrive, its reply written as the socket takes it, and the deadline of whichever is
// under way. No call blocks: each takes what the socket holds or has room for at that moment.
// Request loop thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "memory/arena.h"
#include "platform/clock.h"
#include "platform/file_descriptor.h"
#include "platform/platform.h"
#include "result.h"

namespace vesk_service::ipc_server {

using TimePoint = platform::Clock::TimePoint;

// How long a request may take to arrive whole, counted from accept, and how long its reply may
// take to leave, counted from when it is ready.
inline constexpr std::chrono::seconds READ_DEADLINE{10};
inline constexpr std::chrono::seconds WRITE_DEADLINE{10};

// Bodies above this size are large: the loop reads only one of them at a time.
inline constexpr std::uint32_t LARGE_BODY = 64 * 1024;

// Whether a reply that cannot be delivered is worth a log line: not for a refusal, whose failure
// text is already logged.
enum class ReplyFailure { Reported, Ignored };

class Client {
 public:
  enum class Stage {
    Closed,
    Header,        // reading the length
    AwaitingRoom,  // a large body announced; waiting for the loop to allow reading it
    Body,          // reading the body
    Complete,      // the whole frame is in; not yet handled
    Reply,         // writing the reply
  };
  // What a read or a write came to when it returned without failing.
  enum class Progress { Waiting, Finished };

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts on a new connection from `peer`; `order` ranks it among the others by age.
  void open(platform::FileDescriptor connection, platform::PeerCredentials peer, TimePoint deadline,
            std::uint64_t order);
  // Closes the connection and gives back its memory.
  void close();

  Stage stage() const { return stage_; }
  bool reading() const {
    return stage_ == Stage::Header || stage_ == Stage::AwaitingRoom || stage_ == Stage::Body;
  }
  bool replying() const { return stage_ == Stage::Reply; }
  int fd() const { return connection_.get(); }
  // Who connected, as the kernel recorded it.
  const platform::PeerCredentials& peer() const { return peer_; }
  TimePoint deadline() const { return deadline_; }
  std::uint64_t order() const { return order_; }
  // A body above LARGE_BODY was announced; true until the connection closes.
  bool large() const { return large_; }
  ReplyFailure reply_failure() const { return reply_failure_; }

  // Reads what the socket holds, up to the end of the frame. Stops at AwaitingRoom when a large
  // body is announced and `room_for_large` is false. Failure texts: "frame too large", "failed
  // to fill whole buffer" (the peer closed early), or the system's.
  Result<Progress> read_available(bool room_for_large);
  // The body of a complete frame, in memory of this client's own until release_body().
  std::string_view body() const { return {body_.data(), body_.size()}; }
  void release_body();

  // Begins writing one frame whose body is `reply`.
  void start_reply(std::string reply, ReplyFailure on_failure, TimePoint deadline);
  // Writes what the socket has room for. Failure texts: "failed to write whole buffer", or the
  // system's.
  Result<Progress> write_available();

 private:
  Result<Progress> read_header();
  void make_room_for_body();
  Result<Progress> read_body();

  platform::FileDescriptor connection_;
  platform::PeerCredentials peer_;
  Stage stage_ = Stage::Closed;
  TimePoint deadline_;
  std::uint64_t order_ = 0;
  bool large_ = false;

  std::array<char, 4> header_{};
  std::size_t header_filled_ = 0;
  std::uint32_t length_ = 0;
  // The body lives in pages of its own beyond a small size, all given back on release.
  std::optional<memory::Arena> memory_;
  // What the first read brought past the length: early_size_ bytes at early_, in room for
  // early_room_, where a small body stays.
  char* early_ = nullptr;
  std::size_t early_room_ = 0;
  std::size_t early_size_ = 0;
  std::span<char> body_;
  std::size_t body_filled_ = 0;

  std::string reply_;
  std::size_t reply_sent_ = 0;  // counts the four header bytes too
  ReplyFailure reply_failure_ = ReplyFailure::Reported;
};

}  // namespace vesk_service::ipc_server
