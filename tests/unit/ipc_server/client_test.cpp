/*
 * Checks Client against a socket pair, with the test playing the peer. The reading tests send
 * bytes in chosen pieces and call read_available after each piece, then inspect stage() and
 * body(). The large-body test first calls read_available(false), which stops in AwaitingRoom while
 * keeping the bytes already read, and then calls it with true to finish. Failures appear as error
 * text once the peer closes. The reply tests call start_reply once, then repeat write_available
 * until it reports Finished. Each case builds a fresh Connected, so no client state carries over
 * between rows.
 */
#include "ipc_server/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/framing.h"
#include "support/sigpipe.h"
#include "support/socket_pair.h"

namespace vesk_service::ipc_server {
namespace {

using testing::SocketPair;
using Progress = Client::Progress;
using Stage = Client::Stage;

// A client on our side of a fresh socket pair; the peer plays the connection's other end.
struct Connected {
  SocketPair pair;
  Client client;
  // The client gets a duplicate of our end, so client.close() and pair.close_ours() each close
  // their own descriptor; the reply tests close both before reading the peer to its end.
  Connected() { client.open(platform::duplicate(pair.ours()), {}, TimePoint(), 0); }
};

// Splits bytes into one-character strings so a frame can arrive one send at a time; an empty input
// gives no pieces and so no reads.
std::vector<std::string> one_byte_each(const std::string& bytes) {
  std::vector<std::string> pieces;
  for (const char c : bytes) pieces.emplace_back(1, c);
  return pieces;
}

TEST(Client, FramesAreReadWhateverPiecesTheyArriveIn) {
  const std::string body = "{\"id\":\"x\"}";
  const std::string beyond_first_read(5000, 'b');
  // One byte past LARGE_BODY, so this case takes the large path; read_available(true) lets it
  // complete in place.
  const std::string large(LARGE_BODY + 1, 'L');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the client reads after each
    std::string body;
  };
  const Case cases[] = {
      {"whole", {testing::frame(body)}, body},
      {"empty body", {testing::frame("")}, ""},
      {"a byte at a time", one_byte_each(testing::frame(body)), body},
      {"length split", {std::string("\0\0", 2), std::string("\0\x0a", 2) + body}, body},
      {"length whole, body later", {testing::frame_header(10), body}, body},
      {"a second frame behind it", {testing::frame(body) + testing::frame("other")}, body},
      {"body beyond the first read", {testing::frame(beyond_first_read)}, beyond_first_read},
      {"large", {testing::frame(large)}, large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected connected;
    for (const std::string& piece : c.pieces) {
      connected.pair.send(piece);
      // Every read must succeed even while the frame is incomplete; true lets a large body proceed
      // without waiting for room.
      ASSERT_TRUE(connected.client.read_available(true).ok());
    }
    // In "a second frame behind it" the trailing frame stays unread: body() holds only the first.
    EXPECT_EQ(connected.client.stage(), Stage::Complete);
    EXPECT_EQ(connected.client.body(), c.body);
  }
}

TEST(Client, LargeBodyWaitsForRoomAndKeepsWhatCameEarly) {
  const std::string large(LARGE_BODY + 1, 'L');
  Connected connected;
  // Only the header and the start of the body arrive; with false the client reports Waiting, marks
  // itself large() and parks in AwaitingRoom.
  connected.pair.send(testing::frame(large).substr(0, 3000));
  Result<Progress> progress = connected.client.read_available(false);
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress.value(), Progress::Waiting);
  EXPECT_EQ(connected.client.stage(), Stage::AwaitingRoom);
  EXPECT_TRUE(connected.client.large());

  connected.pair.send(testing::frame(large).substr(3000));
  // The rest arrives and room is given: the finished body must include the early bytes.
  progress = connected.client.read_available(true);
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress.value(), Progress::Finished);
  EXPECT_EQ(connected.client.body(), large);
}

TEST(Client, ReadFailures) {
  struct Case {
    const char* name;
    std::string sent;  // then the peer closes
    std::string failure;
  };
  const Case cases[] = {
      {"nothing", "", "failed to fill whole buffer"},
      {"half a length", std::string("\0\0", 2), "failed to fill whole buffer"},
      {"part of a body", testing::frame_header(100) + "short", "failed to fill whole buffer"},
      {"length over the limit", std::string("\x00\xA0\x00\x01", 4), "frame too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected connected;
    connected.pair.send(c.sent);
    // Closing the peer makes the read see end of stream instead of would-block, so each short
    // input fails at once.
    connected.pair.close_peer();
    Result<Progress> progress = connected.client.read_available(true);
    ASSERT_FALSE(progress.ok());
    EXPECT_EQ(progress.error(), c.failure);
  }
}

TEST(Client, ReplyIsFinishedAsTheSocketTakesIt) {
  // A write to the closed peer in the last block must return EPIPE instead of ending the process.
  const testing::IgnoreSigpipe ignore;
  {
    SCOPED_TRACE("fits the socket");
    Connected connected;
    connected.client.start_reply("{\"ok\":1}", ReplyFailure::Reported, TimePoint());
    Result<Progress> progress = connected.client.write_available();
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(progress.value(), Progress::Finished);
    connected.client.close();
    connected.pair.close_ours();
    EXPECT_EQ(connected.pair.read_all_from_peer(), testing::frame("{\"ok\":1}"));
  }
  {
    SCOPED_TRACE("larger than the socket takes");
    Connected connected;
    // 4 << 20 is 4194304 bytes, more than the socket takes at once, so the first write_available
    // reports Waiting.
    const std::string reply(std::size_t{4} << 20, 'r');
    connected.client.start_reply(reply, ReplyFailure::Ignored, TimePoint());
    Result<Progress> progress = connected.client.write_available();
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(progress.value(), Progress::Waiting);
    EXPECT_EQ(connected.client.reply_failure(), ReplyFailure::Ignored);
    // The peer reads on while the rest is written as room appears.
    std::string received;
    char buffer[65536];
    while (true) {
      // MSG_DONTWAIT keeps the peer from blocking; each pass frees room and lets the client write
      // more until it reports Finished.
      const ssize_t count = ::recv(connected.pair.peer(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (count > 0) received.append(buffer, static_cast<std::size_t>(count));
      progress = connected.client.write_available();
      ASSERT_TRUE(progress.ok());
      if (progress.value() == Progress::Finished) break;
    }
    connected.client.close();
    connected.pair.close_ours();
    // Bytes already written but not yet received are collected after both of our descriptors are
    // closed.
    received += connected.pair.read_all_from_peer();
    EXPECT_EQ(received, testing::frame(reply));
  }
  {
    SCOPED_TRACE("the peer is gone");
    Connected connected;
    connected.pair.close_peer();
    connected.client.start_reply("{}", ReplyFailure::Reported, TimePoint());
    Result<Progress> progress = connected.client.write_available();
    ASSERT_FALSE(progress.ok());
    // The peer closed before any write, so the first write fails and reports the platform's EPIPE
    // text.
    EXPECT_EQ(progress.error(), platform::error_text(EPIPE));
  }
}

}  // namespace
}  // namespace vesk_service::ipc_server
