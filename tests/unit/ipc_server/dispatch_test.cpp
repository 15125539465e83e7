#include "ipc_server/dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/hmac.h"

namespace vesk_service::ipc_server {
namespace {

// Records what the handler asks of the core and answers with preset outcomes.
class RecordingCore final : public CoreOperations {
 public:
  Result<void> start(const core_manager::StartClashPayload& payload) override {
    started.push_back(payload);
    return start_outcome;
  }
  Result<void> stop() override {
    ++stops;
    return stop_outcome;
  }
  core_manager::CoreStatus status() const override { return current; }

  std::vector<core_manager::StartClashPayload> started;
  int stops = 0;
  Result<void> start_outcome;
  Result<void> stop_outcome;
  core_manager::CoreStatus current;
};

const MacKey KEY{platform::sha256("unit-test-secret-28-chars-ok")};

std::string signed_body(const std::string& command, const std::string& payload) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string unsigned_body = "{\"id\":\"7\",\"timestamp\":" + std::to_string(now) +
                              ",\"command\":\"" + command + "\",\"payload\":" + payload +
                              ",\"signature\":\"\"}";
  std::string signature = compute_signature(KEY, unsigned_body);
  return unsigned_body.substr(0, unsigned_body.size() - 2) + signature + "\"}";
}

// Runs the handler on one end of a socket pair and returns its result and the bytes sent.
struct Exchange {
  Result<void> result;
  std::string sent;
};

Exchange handle(const std::string& body, RecordingCore& core, bool peer_gone = false) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  if (peer_gone) close(fds[1]);
  Exchange exchange{handle_request(Connection{fds[0]}, body, core, KEY), ""};
  close(fds[0]);
  if (!peer_gone) {
    char buffer[1024];
    ssize_t n;
    while ((n = read(fds[1], buffer, sizeof buffer)) > 0) {
      exchange.sent.append(buffer, static_cast<size_t>(n));
    }
    close(fds[1]);
  }
  return exchange;
}

std::string body_of(const std::string& sent) { return sent.size() >= 4 ? sent.substr(4) : ""; }

TEST(Dispatch, CommandsBecomeReplies) {
  RecordingCore core;
  core.current = {true, 4242};
  struct Case {
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {"GetStatus",
       "{\"id\":\"7\",\"success\":true,\"message\":\"OK\",\"data\":{\"pid\":4242,\"running\":true}}"},
      {"GetVersion",
       "{\"id\":\"7\",\"success\":true,\"message\":\"OK\",\"data\":{\"protocol\":2,\"version\":"
       "\"1.3.39\"}}"},
      {"StopClash", "{\"id\":\"7\",\"success\":true,\"message\":\"Clash stopped\",\"data\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Exchange exchange = handle(signed_body(c.command, "[1,{\"x\":null}]"), core);
    EXPECT_TRUE(exchange.result.ok()) << exchange.result.error();
    EXPECT_EQ(body_of(exchange.sent), c.reply);
  }
  EXPECT_EQ(core.stops, 1);
}

TEST(Dispatch, StartPassesThePayloadAndReportsItsOutcome) {
  RecordingCore core;
  Exchange started = handle(
      signed_body("StartClash", "[\"/bin/core\",\"/etc/core\",\"/tmp/core.log\"]"), core);
  EXPECT_TRUE(started.result.ok());
  EXPECT_EQ(body_of(started.sent),
            "{\"id\":\"7\",\"success\":true,\"message\":\"Clash started\",\"data\":null}");
  ASSERT_EQ(core.started.size(), 1u);
  EXPECT_EQ(core.started[0].bin_path, "/bin/core");
  EXPECT_EQ(core.started[0].log_file, "/tmp/core.log");
  EXPECT_FALSE(core.started[0].controller.has_value());

  core.start_outcome = fail("Config validation failed: bad\n");
  Exchange refused = handle(
      signed_body("StartClash", "{\"bin_path\":\"b\",\"config_dir\":\"c\",\"log_file\":\"l\"}"),
      core);
  EXPECT_TRUE(refused.result.ok()) << "a failed start is a reply, not a handler failure";
  EXPECT_EQ(body_of(refused.sent),
            "{\"id\":\"7\",\"success\":false,\"message\":\"Config validation failed: bad\\n\","
            "\"data\":null}");

  core.stop_outcome = fail("Failed to kill mihomo (pid 9): No such file or directory (os error 2)");
  Exchange stop = handle(signed_body("StopClash", "null"), core);
  EXPECT_EQ(body_of(stop.sent),
            "{\"id\":\"7\",\"success\":false,\"message\":\"Failed to kill mihomo (pid 9): No such "
            "file or directory (os error 2)\",\"data\":null}");
}

TEST(Dispatch, UndecodablePayloadGetsNoReply) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"null", "Invalid payload: invalid type: null, expected struct StartClashPayload"},
      {"true", "Invalid payload: invalid type: boolean `true`, expected struct StartClashPayload"},
      {"1.5", "Invalid payload: invalid type: floating point `1.5`, expected struct "
              "StartClashPayload"},
      {"[\"b\",\"c\"]",
       "Invalid payload: invalid length 2, expected struct StartClashPayload with 4 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    RecordingCore core;
    Exchange exchange = handle(signed_body("StartClash", c.payload), core);
    ASSERT_FALSE(exchange.result.ok());
    EXPECT_EQ(exchange.result.error(), c.error);
    EXPECT_EQ(exchange.sent, "");
    EXPECT_TRUE(core.started.empty());
  }
}

TEST(Dispatch, ReplyToVanishedClientIsAWriteError) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  RecordingCore core;
  Exchange exchange = handle(signed_body("GetVersion", "null"), core, true);
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(exchange.result.ok());
  EXPECT_EQ(exchange.result.error(), "Write frame: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace vesk_service::ipc_server
