/*
 * Calls handle_request directly, with a RecordingCore in place of the core and a key derived from
 * SECRET. It checks the JSON reply that each command yields, including the success and failure
 * messages passed on from the core. It checks that StartClash payloads in array or object form
 * reach the core decoded, and that they outlive the request body. It also checks that undecodable
 * payloads give an error outcome with an empty reply, and that stale or wrongly signed requests
 * get a failure reply marked ReplyFailure::Ignored without touching the core. Every request
 * carries id "7", and each reply echoes it.
 */
#include "ipc_server/dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "support/recording_core.h"
#include "support/signing.h"

namespace vesk_service::ipc_server {
namespace {

using testing::RecordingCore;

// Both signs the requests and derives the key; the refusal test signs with another secret of the
// same length, so only the content differs.
constexpr const char* SECRET = "unit-test-secret-28-chars-ok";

std::string signed_body(const std::string& command, const std::string& payload) {
  // The id "7" and the current time keep every request fresh and its reply predictable.
  return testing::signed_request("7", testing::now_seconds(), command, payload, SECRET);
}

// Who sends the requests: a user neither root nor this process's own.
constexpr platform::PeerCredentials REQUESTER{4242, 4343};

Handled handle(const std::string& body, RecordingCore& core) {
  // Every request is attributed to REQUESTER, so tests can check that the credentials reach the
  // core.
  return handle_request(body, REQUESTER, core, testing::key_for(SECRET));
}

TEST(Dispatch, CommandsBecomeReplies) {
  RecordingCore core;
  // Sets what status reports; it shows up as "pid":4242 and "running":true in the GetStatus reply.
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
    // The same stray payload goes to commands that take none; their replies show it is ignored.
    Handled exchange = handle(signed_body(c.command, "[1,{\"x\":null}]"), core);
    EXPECT_TRUE(exchange.outcome.ok()) << exchange.outcome.error();
    EXPECT_EQ(exchange.reply, c.reply);
  }
  // Only the StopClash row reaches the core's stop, once.
  EXPECT_EQ(core.stops, 1);
}

TEST(Dispatch, StartPassesThePayloadAndReportsItsOutcome) {
  RecordingCore core;
  // In the three-element array form, the first element becomes bin_path and the third becomes
  // log_file, and controller stays unset.
  Handled started =
      handle(signed_body("StartClash", "[\"/bin/core\",\"/etc/core\",\"/tmp/core.log\"]"), core);
  EXPECT_TRUE(started.outcome.ok());
  EXPECT_EQ(started.reply,
            "{\"id\":\"7\",\"success\":true,\"message\":\"Clash started\",\"data\":null}");
  ASSERT_EQ(core.started.size(), 1u);
  EXPECT_EQ(core.started[0].bin_path, "/bin/core");
  EXPECT_EQ(core.started[0].log_file, "/tmp/core.log");
  EXPECT_FALSE(core.started[0].controller.has_value());
  // The log file is opened with the rights of whoever sent the start.
  EXPECT_EQ(core.started[0].requester.uid, REQUESTER.uid);
  EXPECT_EQ(core.started[0].requester.gid, REQUESTER.gid);

  // A failing start still produces a reply: success is false and the message is copied verbatim,
  // with its newline escaped in the JSON.
  core.start_outcome = fail("Config validation failed: bad\n");
  Handled refused = handle(
      signed_body("StartClash", "{\"bin_path\":\"b\",\"config_dir\":\"c\",\"log_file\":\"l\"}"),
      core);
  EXPECT_TRUE(refused.outcome.ok()) << "a failed start is a reply, not a handler failure";
  EXPECT_EQ(refused.reply,
            "{\"id\":\"7\",\"success\":false,\"message\":\"Config validation failed: bad\\n\","
            "\"data\":null}");

  // The platform's own ENOENT wording is used, so the expected message matches whatever the system
  // prints.
  const std::string not_found = platform::error_text(ENOENT);
  core.stop_outcome = fail("Failed to kill mihomo (pid 9): " + not_found);
  Handled stop = handle(signed_body("StopClash", "null"), core);
  EXPECT_EQ(stop.reply,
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
    Handled started = handle(*body, core);
    ASSERT_TRUE(started.outcome.ok()) << started.outcome.error();
    // The body is overwritten and then freed at the brace, before the checks below; a value that
    // still viewed it would read as 'x' or trip the sanitizers.
    body->assign(body->size(), 'x');
  }
  ASSERT_EQ(core.started.size(), 1u);
  EXPECT_EQ(core.started[0].bin_path, "/" + long_path);
  // The JSON escape in "c\\d" is decoded, so the core receives a single backslash.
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
    Handled exchange = handle(signed_body("StartClash", c.payload), core);
    // A payload that fails to decode is a handler failure: the outcome carries serde-style text,
    // there is no reply, and nothing is started.
    ASSERT_FALSE(exchange.outcome.ok());
    EXPECT_EQ(exchange.outcome.error(), c.error);
    EXPECT_EQ(exchange.reply, "");
    EXPECT_TRUE(core.started.empty());
  }
}

// A refusal is answered, but its delivery does not matter: the refusal itself is what is logged.
TEST(Dispatch, RefusalsAreRepliesWhoseDeliveryIsNotReported) {
  struct Case {
    const char* name;
    std::string body;
    std::string refusal;
  };
  const Case cases[] = {
      {"stale",
       testing::signed_request("7", testing::now_seconds() - 31, "GetStatus", "null", SECRET),
       "Request expired"},
      {"wrong secret",
       testing::signed_request("7", testing::now_seconds(), "GetStatus", "null",
                               "another-secret-of-28-chars!!"),
       "Invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCore core;
    Handled handled = handle(c.body, core);
    EXPECT_EQ(handled.reply,
              "{\"id\":\"7\",\"success\":false,\"message\":\"" + c.refusal + "\",\"data\":null}");
    // Ignored marks that a failed delivery of this reply is not reported, because the outcome
    // already carries the refusal.
    EXPECT_EQ(handled.on_reply_failure, ReplyFailure::Ignored);
    ASSERT_FALSE(handled.outcome.ok());
    EXPECT_EQ(handled.outcome.error(), c.refusal);
    // Neither kind of refusal reaches the core.
    EXPECT_TRUE(core.untouched());
  }
}

}  // namespace
}  // namespace vesk_service::ipc_server
