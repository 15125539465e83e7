// The built service among clients that misbehave: silent, half-sent, flooding, or never reading
// their reply. None of them may hold up a client that sends its request at once. (Their
// deadlines are the request loop's, tested on a clock the test moves.)
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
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

// When each of them is dropped, the request loop's own tests show on a clock of their own; here
// the real service shows that they hold nobody up.
TEST(Crowd, IdleClientsHoldUpNoOne) {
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
  std::vector<platform::FileDescriptor> held;
  for (const Idle& row : rows) {
    SCOPED_TRACE(row.name);
    held.push_back(connect_unix(service.socket_path()));
    ASSERT_TRUE(held.back().valid());
    ASSERT_TRUE(send_all(held.back().get(), row.sent));
  }
  for (const char* id : {"first", "second", "third"}) {
    SCOPED_TRACE(id);
    EXPECT_LT(timed_status(service, id), PROMPT);
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_FALSE(closed_by_service(held[i].get()));
  }
  EXPECT_EQ(count_lines(service, "INFO  vesk_service::ipc_server] IPC command: GetStatus"), 3u);
  EXPECT_TRUE(service.running());
}

TEST(Crowd, ClientThatNeverReadsALargeRefusalHoldsUpNoOne) {
  const IgnoreSigpipe ignore;
  ServiceProcess service(BINARY);
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  // Wrongly signed, with an id of 8 MiB: the refusal echoes the id, far more than the socket
  // takes at once.
  const std::string id(std::size_t{8} << 20, 'a');
  const std::string request =
      frame(signed_request(id, now_seconds(), "GetStatus", "null", "another-secret-of-28-chars!!"));
  const platform::FileDescriptor reader_of_nothing = connect_unix(service.socket_path());
  ASSERT_TRUE(send_all(reader_of_nothing.get(), request));
  ASSERT_TRUE(service.wait_for_log("IPC error: Invalid signature"));
  EXPECT_LT(timed_status(service, "meanwhile"), PROMPT);
  EXPECT_FALSE(closed_by_service(reader_of_nothing.get()));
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
