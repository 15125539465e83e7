// The built service among clients that misbehave: silent, half-sent, trickling, flooding, or
// never reading their reply. None of them may hold up a client that sends its request at once,
// and each is dropped at its own deadline with its own log line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/framing.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/sigpipe.h"
#include "support/wait.h"

namespace vesk_service::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const std::string BINARY = VESK_SERVICE_BINARY;
const std::string READ_LATE =
    "WARN  vesk_service::ipc_server] IPC error: Read frame: " + platform::error_text(EAGAIN);
const std::string TOO_MANY =
    "WARN  vesk_service::ipc_server] IPC error: Read frame: too many connections waiting; the "
    "oldest was dropped";

// Generous for a loaded machine, yet well below the ten seconds a held-up client used to wait.
constexpr seconds PROMPT{4};

std::size_t count_lines(const ServiceProcess& service, const std::string& line) {
  const std::vector<std::string> lines = service.log_lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Sends all of `bytes` on `fd`; false once the service has closed the connection.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A GetStatus from a client that sends its request at once: how long its answer took.
Clock::duration timed_status(const ServiceProcess& service, const std::string& id) {
  const Clock::time_point sent = Clock::now();
  const std::string reply =
      send_and_read(service.socket_path(), frame(signed_request(id, now_seconds(), "GetStatus")));
  const Clock::duration took = Clock::now() - sent;
  EXPECT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
  return took;
}

// True when the service has closed `fd`; nothing is consumed.
bool closed_by_service(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The descriptors the service holds open, from /proc.
std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
  return static_cast<std::size_t>(std::distance(entries, {}));
}

TEST(Crowd, IdleClientsHoldUpNoOneAndEachIsDroppedAtItsDeadline) {
  const IgnoreSigpipe ignore;
  ServiceProcess service(BINARY);
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  struct Idle {
    const char* name;
    std::string sent;  // then nothing more
  };
  const Idle rows[] = {
      {"silent", ""},
      {"silent too", ""},
      {"half a length", std::string("\0\0", 2)},
      {"a length only", frame_header(100)},
      {"part of a body", frame_header(100) + "{\"id\""},
      {"part of a large body", frame_header(5 << 20) + std::string(100000, ' ')},
  };
  struct Held {
    platform::FileDescriptor fd;
    Clock::time_point opened;
  };
  std::vector<Held> held;
  for (const Idle& row : rows) {
    SCOPED_TRACE(row.name);
    held.push_back({connect_unix(service.socket_path()), Clock::now()});
    ASSERT_TRUE(held.back().fd.valid());
    ASSERT_TRUE(send_all(held.back().fd.get(), row.sent));
  }
  // Two clients that trickle their request a byte at a time and never read a reply: one fast
  // enough to be served, one too slow for its deadline.
  const auto trickle = [](int fd, const std::string& id, std::chrono::milliseconds pause) {
    const std::string request = frame(signed_request(id, now_seconds(), "GetStatus"));
    for (const char byte : request) {
      if (!send_all(fd, std::string_view(&byte, 1))) return;
      std::this_thread::sleep_for(pause);
    }
  };
  const platform::FileDescriptor fast = connect_unix(service.socket_path());
  const platform::FileDescriptor slow = connect_unix(service.socket_path());
  std::thread in_time(trickle, fast.get(), "in-time", std::chrono::milliseconds(10));
  std::thread too_slow(trickle, slow.get(), "too-slow", std::chrono::milliseconds(100));

  for (const char* id : {"first", "second", "third"}) {
    SCOPED_TRACE(id);
    EXPECT_LT(timed_status(service, id), PROMPT);
  }

  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(wait_until([&] { return closed_by_service(held[i].fd.get()); }, seconds(30)));
    const Clock::duration lasted = Clock::now() - held[i].opened;
    EXPECT_GE(lasted, seconds(9));
    EXPECT_LT(lasted, seconds(25));
  }
  in_time.join();
  too_slow.join();
  EXPECT_TRUE(service.wait_for_log("IPC command: GetStatus"));
  EXPECT_EQ(count_lines(service, READ_LATE), std::size(rows) + 1) << service.raw_log();
  EXPECT_EQ(count_lines(service, "INFO  vesk_service::ipc_server] IPC command: GetStatus"), 4u);
  EXPECT_TRUE(service.running());
}

TEST(Crowd, ClientThatNeverReadsALargeRefusalHoldsUpNoOne) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc to count descriptors";
  const IgnoreSigpipe ignore;
  ServiceProcess service(BINARY);
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  const std::size_t idle_descriptors = open_descriptors(service.pid());

  // Wrongly signed, with an id of 8 MiB: the refusal echoes the id, far more than the socket
  // takes at once.
  const std::string id(std::size_t{8} << 20, 'a');
  const std::string request =
      frame(signed_request(id, now_seconds(), "GetStatus", "null", "another-secret-of-28-chars!!"));
  const platform::FileDescriptor reader_of_nothing = connect_unix(service.socket_path());
  ASSERT_TRUE(send_all(reader_of_nothing.get(), request));
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(service.wait_for_log("IPC error: Invalid signature"));

  EXPECT_LT(timed_status(service, "meanwhile"), PROMPT);

  // Dropped at its write deadline, with the refusal's own line only.
  ASSERT_TRUE(
      wait_until([&] { return open_descriptors(service.pid()) == idle_descriptors; }, seconds(30)));
  const Clock::duration lasted = Clock::now() - sent;
  EXPECT_GE(lasted, seconds(9));
  EXPECT_LT(lasted, seconds(25));
  std::string received;
  char buffer[65536];
  ssize_t count;
  while ((count = ::recv(reader_of_nothing.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    received.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_EQ(count, 0) << "the service has closed the connection";
  EXPECT_LT(received.size(), id.size());
  EXPECT_EQ(service.raw_log().find("Write frame"), std::string::npos) << service.raw_log();
}

TEST(Crowd, ThreeHundredIdleConnectionsThenAValidClient) {
  ServiceProcess service(BINARY);
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  std::vector<platform::FileDescriptor> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connect_unix(service.socket_path()));
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  EXPECT_LT(timed_status(service, "after the crowd"), PROMPT);

  // Accepted in order, the oldest went first, each with its line; the newest 64 still wait.
  EXPECT_EQ(count_lines(service, TOO_MANY), 300u - 64u);
  for (std::size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(closed_by_service(idle[i].get()), i < 300 - 64);
  }
}

}  // namespace
}  // namespace vesk_service::testing
