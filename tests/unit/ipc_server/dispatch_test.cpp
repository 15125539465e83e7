#include "ipc_server/dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "support/recording_core.h"
#include "support/signing.h"
#include "support/sigpipe.h"
#include "support/socket_pair.h"

namespace vesk_service::ipc_server {
namespace {

using testing::Exchange;
using testing::Peer;
using testing::RecordingCore;

constexpr const char* SECRET = "unit-test-secret-28-chars-ok";

std::string signed_body(const std::string& command, const std::string& payload) {
  return testing::signed_request("7", testing::now_seconds(), command, payload, SECRET);
}

// Runs the handler on one end of a socket pair and returns its result and the bytes sent.
Exchange handle(const std::string& body, RecordingCore& core, Peer peer = Peer::Listening) {
  const protocol::MacKey key = testing::key_for(SECRET);
  return testing::exchange(
      [&](const protocol::Connection& connection) {
        return handle_request(connection, body, core, key);
      },
      peer);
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
       "{\"id\":\"7\",\"success\":true,\"message\":\"OK\",\"data\":{\"pid\":4242,\"running\":true}"
       "}"},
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
  Exchange started =
      handle(signed_body("StartClash", "[\"/bin/core\",\"/etc/core\",\"/tmp/core.log\"]"), core);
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

  const std::string not_found = platform::error_text(ENOENT);
  core.stop_outcome = fail("Failed to kill mihomo (pid 9): " + not_found);
  Exchange stop = handle(signed_body("StopClash", "null"), core);
  EXPECT_EQ(body_of(stop.sent),
            "{\"id\":\"7\",\"success\":false,\"message\":\"Failed to kill mihomo (pid 9): " +
                not_found + "\",\"data\":null}");
}

// The payload handed to the core is its own: the body and the arena it was read from are gone
// before it is used (a view kept into either is a use after free under the sanitizers).
TEST(Dispatch, StartPayloadOutlivesTheRequest) {
  RecordingCore core;
  const std::string long_path(200, 'p');
  {
    auto body = std::make_unique<std::string>(
        signed_body("StartClash", "{\"bin_path\":\"/" + long_path +
                                      "\",\"config_dir\":\"c\\\\d\","
                                      "\"controller\":\"127.0.0.1:9090\",\"log_file\":\"l\"}"));
    Exchange started = handle(*body, core);
    ASSERT_TRUE(started.result.ok()) << started.result.error();
    body->assign(body->size(), 'x');
  }
  ASSERT_EQ(core.started.size(), 1u);
  EXPECT_EQ(core.started[0].bin_path, "/" + long_path);
  EXPECT_EQ(core.started[0].config_dir, "c\\d");
  EXPECT_EQ(core.started[0].log_file, "l");
  EXPECT_EQ(core.started[0].controller, "127.0.0.1:9090");
}

TEST(Dispatch, UndecodablePayloadGetsNoReply) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"null", "Invalid payload: invalid type: null, expected struct StartClashPayload"},
      {"true", "Invalid payload: invalid type: boolean `true`, expected struct StartClashPayload"},
      {"1.5",
       "Invalid payload: invalid type: floating point `1.5`, expected struct "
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
  testing::IgnoreSigpipe ignore;
  RecordingCore core;
  Exchange exchange = handle(signed_body("GetVersion", "null"), core, Peer::Gone);
  ASSERT_FALSE(exchange.result.ok());
  EXPECT_EQ(exchange.result.error(), "Write frame: " + platform::error_text(EPIPE));
}

}  // namespace
}  // namespace vesk_service::ipc_server
