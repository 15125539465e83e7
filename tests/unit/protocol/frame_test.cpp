#include "protocol/frame.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "support/framing.h"
#include "support/sigpipe.h"
#include "support/socket_pair.h"

namespace vesk_service::protocol {
namespace {

using testing::frame_header;
using testing::SocketPair;

TEST(FrameCodec, ReadsBodyOfAnnouncedLength) {
  struct Case {
    std::string wire;
    std::string body;
  };
  const Case cases[] = {
      {frame_header(0), ""},
      {frame_header(3) + "abc", "abc"},
      {std::string("\x00\x00\x01\x2c", 4) + std::string(300, 'x'), std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    pair.send(c.wire + "next");
    Result<std::string> body = read_frame(pair.connection());
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body.value(), c.body);
    EXPECT_EQ(pair.pending(), 4u) << "bytes after the frame must stay unread";
  }
}

// Should the read refuse the frame, closing our side ends the writer with a broken pipe: the
// test fails rather than hanging until it is timed out.
TEST(FrameCodec, AcceptsLengthAtLimit) {
  testing::IgnoreSigpipe ignore;
  SocketPair pair;
  std::thread writer([&] {
    std::string wire = std::string("\x00\xA0\x00\x00", 4) + std::string(MAX_FRAME_LEN, 'a');
    size_t sent = 0;
    while (sent < wire.size()) {
      ssize_t n = write(pair.peer(), wire.data() + sent, wire.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  Result<std::string> body = read_frame(pair.connection());
  pair.close_ours();
  writer.join();
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body.value().size(), MAX_FRAME_LEN);
}

// Late is late: a transfer past its deadline fails even when what it needs is already there.
TEST(FrameCodec, PastItsDeadlineATransferFailsEvenWithBytesWaiting) {
  SocketPair pair;
  pair.send(frame_header(3) + "abc");
  const Connection late{pair.ours(), Clock::now() - std::chrono::milliseconds(1)};
  Result<std::string> body = read_frame(late);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), platform::error_text(EAGAIN));
  EXPECT_EQ(pair.pending(), 7u) << "nothing may be read";
  Result<void> written = write_frame(late, "reply");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), platform::error_text(EAGAIN));
}

// One past the limit, the high byte alone (16 MiB) and the largest length. The peer's end is
// closed, so that a length read as a smaller one fails at once instead of waiting for its body.
TEST(FrameCodec, RefusesOversizeLengthBeforeBody) {
  const std::string headers[] = {std::string("\x00\xA0\x00\x01", 4),
                                 std::string("\x01\x00\x00\x00", 4),
                                 std::string("\xFF\xFF\xFF\xFF", 4)};
  for (const std::string& header : headers) {
    SCOPED_TRACE(static_cast<unsigned char>(header[0]));
    SocketPair pair;
    pair.send(header + "body");
    pair.close_peer();
    Result<std::string> body = read_frame(pair.connection());
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), "frame too large");
    EXPECT_EQ(pair.pending(), 4u) << "no body byte may be read";
  }
}

TEST(FrameCodec, StreamEndingEarlyFailsToFill) {
  const std::string cases[] = {"", std::string("\x00\x00\x00", 3),
                               frame_header(100) + std::string(60, 'x')};
  for (const std::string& wire : cases) {
    SCOPED_TRACE(wire.size());
    SocketPair pair;
    pair.send(wire);
    pair.close_peer();
    Result<std::string> body = read_frame(pair.connection());
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), "failed to fill whole buffer");
  }
}

TEST(FrameCodec, DeadlineEndsSilentRead) {
  SocketPair pair;
  pair.send(frame_header(10) + "abc");
  Connection connection{pair.ours(), Clock::now() + std::chrono::milliseconds(50)};
  Result<std::string> body = read_frame(connection);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), platform::error_text(EAGAIN));
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

TEST(FrameCodec, InterruptedReadResumes) {
  struct sigaction action {};
  action.sa_handler = count_signal;  // no SA_RESTART: blocked calls see EINTR
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  SocketPair pair;
  pair.send(frame_header(6) + "abc");
  std::atomic<bool> done{false};
  Result<std::string> body = fail("not run");
  std::thread reader([&] {
    body = read_frame(pair.connection());
    done = true;
  });
  signals_seen = 0;
  while (signals_seen.load() < 3) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(done.load());
  pair.send("def");
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body.value(), "abcdef");
}

// Up to 4 KiB a frame is laid out in one buffer and written at once, above that in two writes:
// both sides of that line, and a body well past it.
TEST(FrameCodec, WritesLengthThenBody) {
  const std::string bodies[] = {"", "{\"id\":\"7\"}", std::string(4096, 'a'),
                                std::string(4097, 'b'), std::string(20000, 'c')};
  for (const std::string& text : bodies) {
    SCOPED_TRACE(text.size());
    SocketPair pair;
    ASSERT_TRUE(write_frame(pair.connection(), text).ok());
    pair.close_ours();
    EXPECT_EQ(pair.read_all_from_peer(), frame_header(static_cast<uint32_t>(text.size())) + text);
  }
}

TEST(FrameCodec, WriteToClosedPeerIsBrokenPipe) {
  testing::IgnoreSigpipe ignore;
  SocketPair pair;
  pair.close_peer();
  Result<void> written = write_frame(pair.connection(), "reply");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), platform::error_text(EPIPE));
}

}  // namespace
}  // namespace vesk_service::protocol
