// Signed requests against the built service: replies byte for byte, refusals, and the
// "IPC error" lines for requests that get no reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/framing.h"
#include "support/service_process.h"
#include "support/signing.h"

namespace vesk_service::testing {
namespace {

// Every refused request and every request that gets no reply is logged with this prefix, so each
// test appends only the reason it expects.
const std::string BINARY = VESK_SERVICE_BINARY;
const std::string IPC_WARN = "WARN  vesk_service::ipc_server] IPC error: ";

// Replies are framed the same way as requests, so an expected reply is compared with everything
// read back, header included.
std::string reply_frame(const std::string& body) { return frame(body); }

class Protocol : public ::testing::Test {
 protected:
  // Waiting for the listening line keeps the first send from racing the bind; an assertion failing
  // in SetUp stops the test before its body runs.
  void SetUp() override { ASSERT_TRUE(service.wait_for_log("IPC server listening on")); }

  // Sends one framed body on its own connection and returns all that was read back; an empty
  // string means the service closed the connection without replying.
  std::string send(const std::string& body) {
    return send_and_read(service.socket_path(), frame(body));
  }
  // The last log line once the service has finished with the previous connection.
  std::string last_line() { return service.log_lines().back(); }

  // A fresh service for each test, given the secret that signed_request signs with, so correctly
  // signed requests verify.
  ServiceProcess service{BINARY, {}, {{"VESK_SERVICE_SECRET", TEST_SECRET}}};
};

TEST_F(Protocol, RepliesAreExactBytes) {
  // Compared byte for byte, so the order of the reply's members and the absence of spaces are part
  // of what is tested.
  EXPECT_EQ(send(signed_request("7", now_seconds(), "GetVersion")),
            reply_frame("{\"id\":\"7\",\"success\":true,\"message\":\"OK\",\"data\":{\"protocol\":"
                        "2,\"version\":\"1.3.39\"}}"));
  EXPECT_EQ(last_line(), "INFO  vesk_service::ipc_server] IPC command: GetVersion");
  EXPECT_EQ(send(signed_request("7", now_seconds(), "GetStatus")),
            reply_frame("{\"id\":\"7\",\"success\":true,\"message\":\"OK\",\"data\":{\"pid\":null,"
                        "\"running\":false}}"));
  EXPECT_EQ(last_line(), "INFO  vesk_service::ipc_server] IPC command: GetStatus");
  // An empty id is echoed as empty, the payload StopClash does not use is ignored, and stopping
  // with no core running still succeeds.
  EXPECT_EQ(
      send(signed_request("", now_seconds(), "StopClash", "{\"ignored\":[1,2]}")),
      reply_frame("{\"id\":\"\",\"success\":true,\"message\":\"Clash stopped\",\"data\":null}"));
}

// The window's edges are the pure function's to test (auth_test.cpp): here the second may turn
// between signing and judging, so only requests well inside or well outside it are sent.
TEST_F(Protocol, StaleRequestsAreRefusedAndLogged) {
  struct Case {
    std::int64_t offset;
    bool fresh;
  };
  // Zero lands well inside the window; minus one hundred thousand seconds lands far outside it
  // whatever the window's width.
  const Case cases[] = {{0, true}, {-100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // The sum is taken in signed arithmetic so that a negative offset subtracts instead of
    // wrapping around the unsigned timestamp.
    auto timestamp =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(now_seconds()) + c.offset);
    std::string reply = send(signed_request("f", timestamp, "GetVersion"));
    if (c.fresh) {
      EXPECT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
    } else {
      // Even a refused request has its id echoed back.
      EXPECT_EQ(reply, reply_frame("{\"id\":\"f\",\"success\":false,\"message\":\"Request "
                                   "expired\",\"data\":null}"));
      EXPECT_EQ(last_line(), IPC_WARN + "Request expired");
    }
  }
}

TEST_F(Protocol, SignatureMustBeTheCanonicalLowerCaseMac) {
  std::uint64_t now = now_seconds();
  // The canonical form with an empty signature is what the MAC covers; signature_over computes it
  // over those bytes.
  std::string form = canonical_request("s", now, "GetStatus", "null", "");
  std::string mac = signature_over(form, TEST_SECRET);
  std::string upper = mac;
  // The same digits in upper case must still be refused, so the signature is compared as exact
  // lower-case text.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signed over its own spaced-out bytes instead of the canonical form.
  std::string spaced = "{\"id\": \"s\", \"timestamp\": " + std::to_string(now) +
                       ", \"command\": \"GetStatus\", \"payload\": null, \"signature\": \"\"}";
  // Drops the trailing empty signature and its closing brace, then puts in the MAC of the spaced
  // text; it is refused because the service signs its own canonical form, not the bytes it
  // received.
  std::string spaced_signed =
      spaced.substr(0, spaced.size() - 3) + "\"" + signature_over(spaced, TEST_SECRET) + "\"}";
  // Each body differs from a valid request in one way: upper case, the wrong secret, no signature,
  // a leading space, a MAC made for another command or another payload, or a MAC over
  // non-canonical bytes.
  const std::string refused[] = {
      canonical_request("s", now, "GetStatus", "null", upper),
      canonical_request("s", now, "GetStatus", "null",
                        signature_over(form, "another-secret-of-28-chars!!")),
      canonical_request("s", now, "GetStatus", "null", ""),
      canonical_request("s", now, "GetStatus", "null", " " + mac),
      canonical_request("s", now, "GetVersion", "null", mac),
      canonical_request("s", now, "GetStatus", "{}", mac),
      spaced_signed,
  };
  for (const std::string& body : refused) {
    SCOPED_TRACE(body);
    EXPECT_EQ(send(body), reply_frame("{\"id\":\"s\",\"success\":false,\"message\":\"Invalid "
                                      "signature\",\"data\":null}"));
    EXPECT_EQ(last_line(), IPC_WARN + "Invalid signature");
  }
  // The same request in another member order and spacing, signed canonically, is accepted.
  std::string reordered = "{ \"signature\" : \"" + mac + "\", \"payload\":null, \"command\":" +
                          "{\"GetStatus\":null}, \"timestamp\":" + std::to_string(now) +
                          ", \"id\":\"\\u0073\", \"extra\": [[{}]] }\n";
  // Succeeds because the service rebuilds the canonical form from the decoded fields: member
  // order, spacing, the escaped id, the object form of the command, an unknown member and a
  // trailing newline all leave it unchanged.
  EXPECT_NE(send(reordered).find("\"success\":true"), std::string::npos);
}

TEST_F(Protocol, EscapedIdRoundTrips) {
  // Received with \u0041 and an escaped slash; signed and answered in the canonical form.
  std::uint64_t now = now_seconds();
  // The canonical spelling of the id, which is both what gets signed and what the reply echoes.
  std::string canonical_id = "A\\\"\\\\\\t\\u0001/\xc3\xa9";
  std::string form = canonical_request(canonical_id, now, "GetVersion", "null", "");
  // The same id in a different escaped spelling; the signature still verifies and the reply
  // carries the canonical spelling.
  std::string body = canonical_request("\\u0041\\\"\\\\\\t\\u0001\\/\\u00e9", now, "GetVersion",
                                       "null", signature_over(form, TEST_SECRET));
  EXPECT_EQ(send(body), reply_frame("{\"id\":\"" + canonical_id +
                                    "\",\"success\":true,\"message\":\"OK\",\"data\":{"
                                    "\"protocol\":2,\"version\":\"1.3.39\"}}"));
}

TEST_F(Protocol, UndecodableRequestsGetNoReply) {
  struct Case {
    std::string body;
    std::string line;
  };
  std::uint64_t now = now_seconds();
  std::string unknown = signed_request("u", now, "Foo");
  // find gives the index of the opening quote, so the closing quote sits at index k+4, which is
  // column k+5 counting from one; for example, k = 40 gives column 45.
  std::string past_name = std::to_string(unknown.find("\"Foo\"") + 5);
  // Parse failures are reported with a line and column; StartClash bodies that parse but carry a
  // bad payload fail later, under "Invalid payload".
  const Case cases[] = {
      {"", "Parse request: EOF while parsing a value at line 1 column 0"},
      {"{}", "Parse request: missing field `id` at line 1 column 2"},
      {"not json", "Parse request: expected ident at line 1 column 2"},
      {"\xef\xbb\xbf{}", "Parse request: expected value at line 1 column 1"},
      {unknown,
       "Parse request: unknown variant `Foo`, expected one of `StartClash`, `StopClash`, "
       "`GetStatus`, `GetVersion` at line 1 column " +
           past_name},
      {signed_request("p", now, "StartClash", "null"),
       "Invalid payload: invalid type: null, expected struct StartClashPayload"},
      {signed_request("p", now, "StartClash", "\"x\""),
       "Invalid payload: invalid type: string \"x\", expected struct StartClashPayload"},
      {signed_request("p", now, "StartClash", "{}"), "Invalid payload: missing field `bin_path`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // No reply at all, not even a refusal, for a request that cannot be decoded.
    EXPECT_EQ(send(c.body), "");
    EXPECT_EQ(last_line(), IPC_WARN + c.line);
  }
}

TEST_F(Protocol, GarbageDoesNotStopTheService) {
  std::string garbage = "\x01\xff{[\"";
  // Each round adds one byte and sends the longer string, giving fifty distinct inputs; none of
  // them may get a reply or end the service.
  for (int i = 0; i < 50; ++i) {
    garbage.push_back(static_cast<char>(i * 37));
    EXPECT_EQ(send(garbage), "");
  }
  EXPECT_NE(send(signed_request("after", now_seconds(), "GetVersion")).find("\"success\":true"),
            std::string::npos);
  EXPECT_TRUE(service.running());
}

TEST_F(Protocol, OneReplyPerConnection) {
  std::string body = signed_request("1", now_seconds(), "GetVersion");
  // Two frames on one connection: the read yields exactly one reply frame, so the second request
  // is never answered.
  std::string reply = send_and_read(service.socket_path(), frame(body) + frame(body));
  EXPECT_EQ(reply, reply_frame("{\"id\":\"1\",\"success\":true,\"message\":\"OK\",\"data\":{"
                               "\"protocol\":2,\"version\":\"1.3.39\"}}"));
}

TEST(ServiceSecret, MalformedSecretStopsTheServiceWithoutShowingIt) {
  // Each of these values is rejected at start-up.
  const std::string secrets[] = {"short-secret", "e2e-secret-for-tests-00000000",
                                 "e2e-secret-for-tests-000000\x01"};
  for (const std::string& secret : secrets) {
    ServiceProcess service(BINARY, {}, {{"VESK_SERVICE_SECRET", secret}});
    std::optional<int> status = service.wait_exit();
    ASSERT_TRUE(status.has_value());
    // A clean exit with status 1, not a crash.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    std::string log = service.raw_log();
    EXPECT_NE(log.find("VESK_SERVICE_SECRET"), std::string::npos) << log;
    // The log names the variable but never contains its value.
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vesk_service::testing
