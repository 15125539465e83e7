#include "ipc_server/request_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ipc_server/listener.h"
#include "platform/platform.h"
#include "protocol/socket.h"
#include "support/as_user.h"
#include "support/fake_clock.h"
#include "support/framing.h"
#include "support/log_capture.h"
#include "support/service_process.h"
#include "support/sigpipe.h"
#include "support/temp_dir.h"

namespace vesk_service::ipc_server {
namespace {

using namespace std::chrono_literals;
using platform::FileDescriptor;

constexpr uid_t OWNER = 4242;
constexpr uid_t STRANGER = 4343;

const std::string READ_LATE =
    "WARN  vesk_service::ipc_server] IPC error: Read frame: " + platform::error_text(EAGAIN);
const std::string WRITE_LATE =
    "WARN  vesk_service::ipc_server] IPC error: Write frame: " + platform::error_text(EAGAIN);
const std::string TOO_MANY =
    "WARN  vesk_service::ipc_server] IPC error: Read frame: too many connections waiting; the "
    "oldest was dropped";

// Sends all of `bytes` on `fd` from the client's side.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// What waits on `fd` now, without waiting for more.
std::string drain(int fd) {
  std::string received;
  char buffer[65536];
  ssize_t count = 0;
  while ((count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

// True when the loop has closed `fd` and nothing more is left to read on it.
bool closed(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A loop on a socket in a folder of the test's own, judged by a clock the test moves: nothing
// here sleeps. Its handler answers a body "big" with a reply far larger than a socket takes at
// once, "refused" with such a refusal, whose delivery does not matter, and anything else with
// "served"; it remembers the bodies in the order it handled them, and who sent them.
class LoopFixture : public ::testing::Test {
 protected:
  // A loop whose socket anyone may reach, so that only the loop's own check keeps a stranger out.
  void start(std::optional<uid_t> owner = std::nullopt) {
    Result<FileDescriptor> listener = open_listener(path_, std::nullopt);
    ASSERT_TRUE(listener.ok()) << listener.error();
    loop_.emplace(std::move(listener).value(), handler_, owner, clock_);
  }

  FileDescriptor connect() {
    FileDescriptor client = testing::connect_unix(path_);
    EXPECT_TRUE(client.valid());
    return client;
  }

  // Turns the loop until nothing is left to accept or do, never waiting.
  void settle() {
    for (int round = 0; round < 64; ++round) loop_->turn(0ms);
  }

  // Moves the clock to `offset` past `since`.
  void advance_to(platform::Clock::TimePoint since, std::chrono::nanoseconds offset) {
    clock_.advance(since + offset - clock_.now());
  }

  std::size_t count(const std::string& line) const {
    const std::vector<std::string> lines = log_.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::vector<std::string> refusals() const {
    std::vector<std::string> found;
    for (const std::string& line : log_.lines()) {
      if (line.find("IPC connection refused") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  static std::string big_reply() { return std::string(std::size_t{4} << 20, 'r'); }

  // Replies to clients that have gone must fail, not end the test.
  testing::IgnoreSigpipe ignore_sigpipe_;
  testing::LogCapture log_;
  testing::TempDir dir_;
  const std::string path_ = dir_.file("loop.sock");
  testing::FakeClock clock_;
  std::vector<std::string> bodies_;
  std::vector<uid_t> requesters_;
  const RequestHandler handler_ = [this](std::string_view body,
                                         const platform::PeerCredentials& requester) {
    bodies_.emplace_back(body.size() > 16 ? "large" : body);
    requesters_.push_back(requester.uid);
    if (body == "big") return Handled{big_reply(), ReplyFailure::Reported, {}};
    if (body == "refused") return Handled{big_reply(), ReplyFailure::Ignored, fail("Refused")};
    return Handled{"served", ReplyFailure::Reported, {}};
  };
  std::optional<RequestLoop> loop_;
};

TEST_F(LoopFixture, EachReaderIsDroppedAtItsOwnDeadlineWhileOthersAreServed) {
  start();
  struct Idle {
    const char* name;
    std::string sent;  // then nothing more
  };
  const Idle rows[] = {
      {"silent", ""},
      {"half a length", std::string("\0\0", 2)},
      {"a length only", testing::frame_header(100)},
      {"part of a body", testing::frame_header(100) + "{\"id\""},
      {"part of a large body", testing::frame_header(5 << 20) + std::string(100000, ' ')},
  };
  const platform::Clock::TimePoint opened = clock_.now();
  std::vector<FileDescriptor> idle;
  for (const Idle& row : rows) {
    idle.push_back(connect());
    send_all(idle.back().get(), row.sent);
  }
  settle();
  // A client that sends its request at once is served meanwhile, and so is one that trickles it
  // in over nearly all of its ten seconds.
  const FileDescriptor prompt = connect();
  send_all(prompt.get(), testing::frame("now"));
  settle();
  EXPECT_EQ(drain(prompt.get()), testing::frame("served"));
  const FileDescriptor trickling = connect();
  const std::string request = testing::frame("slow");
  for (std::size_t i = 0; i < request.size(); ++i) {
    advance_to(opened,
               (READ_DEADLINE - 1ms) * static_cast<int>(i) / static_cast<int>(request.size()));
    send_all(trickling.get(), std::string_view(&request[i], 1));
    settle();
  }
  EXPECT_EQ(drain(trickling.get()), testing::frame("served"));
  EXPECT_EQ(bodies_, (std::vector<std::string>{"now", "slow"}));

  advance_to(opened, READ_DEADLINE - 1ms);
  settle();
  for (std::size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_FALSE(closed(idle[i].get()));
  }
  EXPECT_EQ(count(READ_LATE), 0u);
  advance_to(opened, READ_DEADLINE);
  settle();
  for (std::size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(closed(idle[i].get()));
  }
  EXPECT_EQ(count(READ_LATE), std::size(rows));
  EXPECT_EQ(loop_->open_clients(), 0u);
}

// A reply has ten seconds of its own from the moment it is ready, however late in its window the
// request came; one the client never takes is then dropped, with a line unless it was a refusal
// (whose own line is already written).
TEST_F(LoopFixture, AReplyHasItsOwnTenSecondsFromWhenItIsReady) {
  start();
  struct Case {
    const char* body;
    std::size_t late_lines;
  };
  const Case cases[] = {{"big", 1}, {"refused", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t late_before = count(WRITE_LATE);
    const platform::Clock::TimePoint opened = clock_.now();
    const FileDescriptor client = connect();
    send_all(client.get(), testing::frame_header(static_cast<std::uint32_t>(std::strlen(c.body))));
    settle();
    advance_to(opened, READ_DEADLINE - 1ms);
    send_all(client.get(), c.body);
    settle();
    ASSERT_EQ(loop_->open_clients(), 1u) << "the reply is under way";
    const platform::Clock::TimePoint ready = clock_.now();
    advance_to(ready, WRITE_DEADLINE - 1ms);
    settle();
    EXPECT_EQ(loop_->open_clients(), 1u);
    advance_to(ready, WRITE_DEADLINE);
    settle();
    EXPECT_EQ(loop_->open_clients(), 0u);
    EXPECT_EQ(count(WRITE_LATE) - late_before, c.late_lines);
  }
}

// A reply the socket does not take at once is finished as the client reads it, with nothing
// held up meanwhile.
TEST_F(LoopFixture, RepliesAreFinishedAsTheClientTakesThem) {
  start();
  const FileDescriptor reader = connect();
  send_all(reader.get(), testing::frame("big"));
  settle();
  const FileDescriptor other = connect();
  send_all(other.get(), testing::frame("meanwhile"));
  settle();
  EXPECT_EQ(drain(other.get()), testing::frame("served"));
  std::string received;
  for (int round = 0; round < 10000 && !closed(reader.get()); ++round) {
    received += drain(reader.get());
    loop_->turn(0ms);
  }
  received += drain(reader.get());
  EXPECT_EQ(received, testing::frame(big_reply()));
  EXPECT_EQ(loop_->open_clients(), 0u);
}

TEST_F(LoopFixture, PastTheBoundTheOldestReaderIsDropped) {
  start();
  std::vector<FileDescriptor> waiting;
  for (std::size_t i = 0; i <= MOST_READING; ++i) {
    waiting.push_back(connect());
    settle();
  }
  EXPECT_EQ(loop_->open_clients(), MOST_READING);
  EXPECT_EQ(count(TOO_MANY), 1u);
  EXPECT_TRUE(closed(waiting.front().get()));
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_FALSE(closed(waiting[i].get())) << i;
  // One that sends its request at once still gets in, at the cost of the oldest again.
  const FileDescriptor prompt = connect();
  send_all(prompt.get(), testing::frame("now"));
  settle();
  EXPECT_EQ(drain(prompt.get()), testing::frame("served"));
}

// Only one large body is read at a time: a second, even one already complete, waits until the
// first is done, while small requests go by.
TEST_F(LoopFixture, OneLargeBodyAtATime) {
  start();
  const std::string large(LARGE_BODY + 1, 'L');
  const FileDescriptor first = connect();
  send_all(first.get(), testing::frame_header(LARGE_BODY + 1) + large.substr(0, 1000));
  settle();
  const FileDescriptor second = connect();
  send_all(second.get(), testing::frame(large));
  settle();
  const FileDescriptor small = connect();
  send_all(small.get(), testing::frame("small"));
  settle();
  EXPECT_EQ(bodies_, std::vector<std::string>{"small"});
  send_all(first.get(), large.substr(1000));
  settle();
  EXPECT_EQ(bodies_, (std::vector<std::string>{"small", "large", "large"}));
  EXPECT_EQ(drain(second.get()), testing::frame("served"));
}

TEST_F(LoopFixture, OnlyRootAndTheOwnerAreServedAndRefusalsAreLoggedOnceASecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  start(OWNER);
  ::chmod(dir_.path().c_str(), 0755);
  // Connects as `user`, sends a frame and goes, leaving the connection in the queue.
  const auto knock_as = [this](uid_t user) {
    EXPECT_EQ(testing::as_user(
                  user, [&] { return testing::send_and_read(path_, testing::frame("{}"), 0ms); }),
              "");
  };
  const auto refused = [](uid_t user) {
    return "WARN  vesk_service::ipc_server] IPC connection refused: uid " + std::to_string(user) +
           " may not use this service";
  };
  for (int i = 0; i < 5; ++i) knock_as(STRANGER);
  settle();
  EXPECT_EQ(refusals(), std::vector<std::string>{refused(STRANGER)});

  // Within the second, nothing more is written; past it, the next line counts what was left out.
  clock_.advance(999ms);
  knock_as(STRANGER);
  settle();
  EXPECT_EQ(refusals().size(), 1u);
  clock_.advance(1ms);
  knock_as(STRANGER);
  settle();
  EXPECT_EQ(refusals(), (std::vector<std::string>{refused(STRANGER),
                                                  refused(STRANGER) + " (5 more not logged)"}));

  knock_as(OWNER);
  knock_as(0);
  settle();
  EXPECT_EQ(requesters_, (std::vector<uid_t>{OWNER, 0}));
}

TEST_F(LoopFixture, WithoutAnOwnerEveryoneIsServedAndNamedToTheHandler) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  start();
  ::chmod(dir_.path().c_str(), 0755);
  for (const uid_t user : {STRANGER, uid_t{0}}) {
    EXPECT_EQ(testing::as_user(
                  user, [&] { return testing::send_and_read(path_, testing::frame("x"), 0ms); }),
              "");
  }
  settle();
  EXPECT_EQ(requesters_, (std::vector<uid_t>{STRANGER, 0}));
  EXPECT_TRUE(refusals().empty());
}

// Out of descriptors, every accept fails the same way at once: the loop leaves the listener
// alone for a pause instead of spinning and writing the same line without end.
TEST_F(LoopFixture, OutOfDescriptorsTheLoopPausesAccepting) {
  start();
  // Every descriptor the test needs is made before the limit falls; only connecting comes after.
  Result<sockaddr_un> address = protocol::socket_address(path_);
  ASSERT_TRUE(address.ok());
  const FileDescriptor waiting = platform::open_socket(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(waiting.valid());
  // The loop runs once first, so that a sanitizer's first look at the clock's type (which needs
  // a descriptor of its own) is not made while there are none.
  settle();
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  // No descriptor is free below the limit: the next accept cannot have one.
  const FileDescriptor highest = platform::duplicate(0);
  ASSERT_TRUE(highest.valid());
  rlimit tight = previous;
  tight.rlim_cur = static_cast<rlim_t>(highest.get()) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int connected = ::connect(
      waiting.get(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof address.value());
  // The log is read only once descriptors are back: reading it needs one.
  settle();
  settle();
  clock_.advance(ACCEPT_PAUSE);
  settle();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
  ASSERT_EQ(connected, 0);
  // One line at the first try, none while the pause lasts, one at the next try.
  EXPECT_EQ(
      count("ERROR vesk_service::ipc_server] IPC accept error: " + platform::error_text(EMFILE)),
      2u);
  // With descriptors back, the connection that waited all along is taken.
  clock_.advance(ACCEPT_PAUSE);
  settle();
  EXPECT_EQ(loop_->open_clients(), 1u);
}

}  // namespace
}  // namespace vesk_service::ipc_server
