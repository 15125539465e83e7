// vesk-ctl against the built service: exit statuses, messages, help, payload files, the
// signing-form helper, and what the process table shows of its arguments.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "protocol/frame.h"
#include "protocol/secret.h"
#include "protocol/socket.h"
#include "support/linux_only.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "vesk/client.h"

namespace vesk_service::testing {
namespace {

// Both paths come from compile definitions.
const std::string SERVICE = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;

// Each test gets its own service, started with TEST_SECRET in its environment.
class Ctl : public ::testing::Test {
 protected:
  // The test waits for the listening line so the first vesk-ctl run does not race the socket's
  // creation.
  void SetUp() override { ASSERT_TRUE(service.wait_for_log("IPC server listening on")); }

  // The secret can be replaced, so tests can send a wrong or malformed secret. input is fed to
  // vesk-ctl on standard input.
  ProgramOutcome ctl(const std::vector<std::string>& args, const std::string& secret = TEST_SECRET,
                     const std::string& input = "") {
    return run_program(
        CTL, args,
        {{"VESK_SERVICE_SOCKET", service.socket_path()}, {"VESK_SERVICE_SECRET", secret}}, input);
  }

  ServiceProcess service{SERVICE, {}, {{"VESK_SERVICE_SECRET", TEST_SECRET}}};
};

TEST_F(Ctl, SuccessfulRepliesExitZero) {
  ProgramOutcome version = ctl({"version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  // The match includes the closing braces and the line feed, so vesk-ctl prints the whole reply
  // followed by one line feed.
  EXPECT_NE(version.out.find("\"data\":{\"protocol\":2,\"version\":\"1.3.39\"}}\n"),
            std::string::npos)
      << version.out;
  ProgramOutcome status = ctl({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("{\"pid\":null,\"running\":false}"), std::string::npos);
  // A stop with no core running is still a successful reply, so vesk-ctl exits 0.
  EXPECT_EQ(ctl({"stop"}).exit_code, 0);
}

TEST_F(Ctl, RefusedRequestExitsOneWithTheMessage) {
  // This wrong secret is 28 characters, long enough for vesk-ctl to accept and sign with. The
  // refusal therefore comes from the service, as exit 1.
  ProgramOutcome refused = ctl({"status"}, "a-wrong-secret-of-28-chars!!");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "vesk-ctl: the service refused the request: Invalid signature\n");
  // The binary does not exist, so the service's config test cannot run. Its ENOENT text reaches
  // the user as a refusal, not as a client error.
  ProgramOutcome failed = ctl({"start", "--bin", "/nonexistent/core", "--config-dir", "/tmp",
                               "--log-file", service.dir().file("core.log")});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err,
            "vesk-ctl: the service refused the request: Config test execution failed: " +
                platform::error_text(ENOENT) + "\n");
}

TEST_F(Ctl, NoReplyOrBadArgumentsExitTwo) {
  TempDir elsewhere;
  // --socket overrides the environment. The file does not exist, so connecting fails with ENOENT
  // and there is no reply, giving exit 2.
  ProgramOutcome absent = run_program(CTL, {"--socket", elsewhere.file("none.sock"), "status"},
                                      {{"VESK_SERVICE_SECRET", TEST_SECRET}});
  EXPECT_EQ(absent.exit_code, 2);
  EXPECT_EQ(absent.err, "vesk-ctl: the service is not running at " + elsewhere.file("none.sock") +
                            " (" + platform::error_text(ENOENT) + ")\n");

  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, "vesk-ctl: no command given"},
      {{"restart"}, "vesk-ctl: unknown command restart"},
      {{"status", "now"}, "vesk-ctl: unexpected argument now"},
      {{"start", "--bin", "b", "--config-dir", "c"}, "vesk-ctl: start needs --log-file"},
      {{"start", "--bin"}, "vesk-ctl: --bin needs a value"},
      {{"--socket"}, "vesk-ctl: --socket needs a value"},
  };
  for (const Case& c : cases) {
    ProgramOutcome outcome = ctl(c.args);
    EXPECT_EQ(outcome.exit_code, 2);
    // Only the first line of standard error is compared; anything after it is not checked.
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.first_line);
  }
  // A secret as short as "short" is rejected by vesk-ctl itself, with exit 2, and the secret is
  // never echoed in the error.
  ProgramOutcome bad_secret = ctl({"status"}, "short");
  EXPECT_EQ(bad_secret.exit_code, 2);
  EXPECT_EQ(bad_secret.err.find("short"), std::string::npos);
}

TEST_F(Ctl, HelpGoesToStandardOutputAndExitsZero) {
  const std::vector<std::string> asks[] = {
      {"--help"}, {"-h"}, {"--socket", "x.sock", "--help"}, {"start", "--help"}, {"start", "-h"}};
  const std::string fallback_path = protocol::default_secret_sources().fallback_path;
  // With no fallback path on this system, the help text has no "or, where that is absent" line.
  const std::string fallback =
      fallback_path.empty() ? "" : "    or, where that is absent, " + fallback_path + "\n";
  if (!linux_only("the systemd secret path")) {
    EXPECT_EQ(fallback_path, protocol::SYSTEMD_SECRET_PATH);
  }
  for (const std::vector<std::string>& args : asks) {
    // For example, {"start", "-h"} traces as "-h after 1 arguments".
    SCOPED_TRACE(args.back() + " after " + std::to_string(args.size() - 1) + " arguments");
    ProgramOutcome help = ctl(args);
    EXPECT_EQ(help.exit_code, 0);
    // rfind with position 0 tests that the output begins with the usage line.
    EXPECT_EQ(help.out.rfind("usage: vesk-ctl [--socket PATH] version | status | stop\n", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("start --payload FILE|-"), std::string::npos);
    // Where the secret comes from, in the order the client tries it on this system: on Linux the
    // file a systemd install writes comes after the macOS one.
    EXPECT_NE(help.out.find("Secret, the first of:\n"
                            "  VESK_SERVICE_SECRET\n"
                            "  the file VESK_SERVICE_SECRET_FILE names, else\n"
                            "    " +
                            std::string(protocol::SECRET_PATH) + "\n" + fallback +
                            "  the secret built into this client (this build has none)\n"),
              std::string::npos)
        << help.out;
    // Help must write nothing to standard error.
    EXPECT_EQ(help.err, "");
  }
}

TEST_F(Ctl, UnreadablePayloadExitsTwoWithoutARequest) {
  TempDir files;
  // The file text {"bin_path": is 12 characters, so the parser reports EOF at column 12.
  files.write_file("broken.json", "{\"bin_path\":");
  // Valid JSON, but log_file is missing.
  files.write_file("partial.json", "{\"bin_path\":\"/b\",\"config_dir\":\"/c\"}");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // Each case fails inside vesk-ctl before any request is built: a missing file, broken JSON, a
  // missing field, and an array whose first element 1 is not a string.
  const Case cases[] = {
      {{"start", "--payload", files.file("none.json")},
       "",
       "vesk-ctl: cannot read " + files.file("none.json") + "\n"},
      {{"start", "--payload", files.file("broken.json")},
       "",
       "vesk-ctl: the payload in " + files.file("broken.json") +
           " is not JSON: EOF while parsing a value at line 1 column 12\n"},
      {{"start", "--payload", files.file("partial.json")},
       "",
       "vesk-ctl: the payload in " + files.file("partial.json") +
           " is not a start payload: missing field `log_file`\n"},
      {{"start", "--payload", "-"},
       "[1]",
       "vesk-ctl: the payload in standard input is not a start payload: invalid type: integer "
       "`1`, expected a string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ProgramOutcome outcome = ctl(c.args, TEST_SECRET, c.input);
    // Every payload error exits 2, the same status as bad arguments.
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.err, c.error);
  }
  // None of them reached the service.
  EXPECT_EQ(service.raw_log().find("IPC command"), std::string::npos);
}

// The client must not show the core's path to the service's sweep of stray cores, which matches
// whole command lines. A listener that never answers holds the client while it waits.
TEST(CtlProcessTable, ArgumentsAreBlankedWhileTheReplyIsAwaited) {
  TempDir dir;
  const std::string path = dir.file("silent.sock");
  // The listener is bound and listening but never accepts or answers. A client that connects
  // therefore waits for a reply until it is killed.
  platform::FileDescriptor listener = platform::open_socket(AF_UNIX, SOCK_STREAM);
  Result<sockaddr_un> address = protocol::socket_address(path);
  ASSERT_TRUE(address.ok());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                 sizeof address.value()),
            0);
  ASSERT_EQ(listen(listener.get(), 4), 0);

  const std::string core = dir.file("core-to-hide");
  // ServiceProcess runs vesk-ctl in the background so the test can inspect it while it waits.
  ServiceProcess client(CTL, {"--socket", path, "start", "--bin", core, "--config-dir", dir.path(),
                              "--log-file", dir.file("core.log")});
  pollfd waiting{listener.get(), POLLIN, 0};
  // A readable listener means a connection is pending, so the client has sent its request and is
  // awaiting the reply.
  ASSERT_EQ(poll(&waiting, 1, 20000), 1) << "the client never connected";
  // ps with args= prints the full command line without a header.
  ProgramOutcome listing =
      run_program("/bin/ps", {"-o", "args=", "-p", std::to_string(client.pid())}, {});
  EXPECT_EQ(listing.exit_code, 0) << listing.err;
  // Only the arguments are blanked; the program name stays visible.
  EXPECT_NE(listing.out.find("vesk-ctl"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("core-to-hide"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("--bin"), std::string::npos) << listing.out;
  // The client is still running, so the listing was taken while it waited.
  EXPECT_TRUE(client.running());
}

// Serves `connections` connections on `listener` one after another, each answered with `reply`
// once its request is read; gives up waiting for one after 20 seconds.
std::thread serve_replies(const platform::FileDescriptor& listener, const std::string& reply,
                          int connections) {
  // listener is captured by reference, so the caller must keep it alive until the thread is
  // joined. reply and connections are copied.
  return std::thread([&listener, reply, connections] {
    for (int served = 0; served < connections; ++served) {
      pollfd waiting{listener.get(), POLLIN, 0};
      // If no connection arrives within 20 seconds, the thread ends early, and join still returns.
      if (poll(&waiting, 1, 20000) != 1) return;
      const platform::FileDescriptor connection(accept(listener.get(), nullptr, nullptr));
      // Each connection's read and write share one 20-second deadline.
      const protocol::Connection peer{connection.get(),
                                      protocol::Clock::now() + std::chrono::seconds(20)};
      // The reply is written only after a whole frame is read; a failed write is ignored.
      if (protocol::read_frame(peer).ok()) (void)protocol::write_frame(peer, reply);
    }
  });
}

// A server of the user's own may answer anything: vesk-ctl shows its control characters escaped,
// as the service's log does, in the reply it prints and in the failure text alike, and a line feed
// goes on an indented line; the library still hands the reply back as it came.
TEST(CtlOutput, NoControlCharacterFromTheServerReachesTheTerminal) {
  struct Case {
    const char* name;
    std::string reply;
    int exit_code;
    std::string out;
    std::string err;
    std::string message;  // what the library says the service said
  };
  // In the first case, raw ESC and BEL inside a JSON string make the reply invalid, so it is no
  // reply record, giving exit 2. In the second, the escapes are valid JSON and success is false,
  // giving exit 1. The decoded message is shown escaped again, and its line feed is followed by
  // four spaces of indent.
  const Case cases[] = {
      {"raw in the reply", "{\"success\":true,\"message\":\"\x1b]0;title\x07\"}", 2,
       "{\"success\":true,\"message\":\"\\u{1b}]0;title\\u{7}\"}\n",
       "vesk-ctl: the reply is not a reply record\n", "the reply is not a reply record"},
      {"escaped in the reply, so raw in the failure text",
       "{\"success\":false,\"message\":\"\\u001b[2J\\u0007gone\\nvesk-ctl: forged\"}", 1,
       "{\"success\":false,\"message\":\"\\u001b[2J\\u0007gone\\nvesk-ctl: forged\"}\n",
       "vesk-ctl: the service refused the request: \\u{1b}[2J\\u{7}gone\n    vesk-ctl: forged\n",
       "\x1b[2J\agone\nvesk-ctl: forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string path = dir.file("own.sock");
    const platform::FileDescriptor listener = listen_unix(path);
    // The listener serves two connections: one for vesk-ctl and one for the library client below.
    std::thread server = serve_replies(listener, c.reply, 2);
    const ProgramOutcome shown =
        run_program(CTL, {"--socket", path, "status"}, {{"VESK_SERVICE_SECRET", TEST_SECRET}});
    vesk_client* client = nullptr;
    ASSERT_EQ(vesk_client_new(path.c_str(), TEST_SECRET, &client), VESK_OK);
    const char* reply = nullptr;
    // The status code is not checked; only what the library hands back and its message matter.
    vesk_client_request(client, nullptr, "GetStatus", nullptr, &reply);
    // The reply is copied into a string before vesk_client_free.
    const std::string handed_back = reply != nullptr ? reply : "";
    const std::string message = vesk_client_message(client);
    vesk_client_free(client);
    server.join();

    EXPECT_EQ(shown.exit_code, c.exit_code);
    EXPECT_EQ(shown.out, c.out);
    EXPECT_EQ(shown.err, c.err);
    // Neither ESC nor BEL may appear anywhere vesk-ctl writes.
    for (const char control : {'\x1b', '\a'}) {
      EXPECT_EQ((shown.out + shown.err).find(control), std::string::npos);
    }
    // The library returns the server's bytes unchanged, even when vesk-ctl rejected them.
    EXPECT_EQ(handed_back, c.reply);
    EXPECT_EQ(message, c.message);
  }
}

// vesk-ctl meets the frame limit through the library: refused before it connects.
TEST(CtlOutput, ARequestTooLargeForAFrameIsNotSent) {
  const TempDir dir;
  const std::string path = dir.file("own.sock");
  const platform::FileDescriptor listener = listen_unix(path);
  // bin_path alone is MAX_FRAME_LEN bytes, so the signed request must exceed the limit.
  dir.write_file("start.json", "{\"bin_path\":\"" + std::string(protocol::MAX_FRAME_LEN, 'b') +
                                   "\",\"config_dir\":\"/c\",\"log_file\":\"/l\"}");
  const ProgramOutcome refused =
      run_program(CTL, {"--socket", path, "start", "--payload", dir.file("start.json")},
                  {{"VESK_SERVICE_SECRET", TEST_SECRET}});
  EXPECT_EQ(refused.exit_code, 2);
  // Only the start and end of the message are checked; the request's exact size is not.
  EXPECT_TRUE(refused.err.starts_with("vesk-ctl: the request is ") &&
              refused.err.ends_with(" bytes; the limit is " +
                                    std::to_string(protocol::MAX_FRAME_LEN) + "\n"))
      << refused.err;
  pollfd waiting{listener.get(), POLLIN, 0};
  // A zero-timeout poll finds no pending connection, so nothing was sent.
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the server saw a connection";
}

TEST(CtlSigningForm, PrintsCanonicalFormOrDecodeError) {
  // The input has keys out of order, spacing, 1.50 and a command given as an object, to show each
  // normalisation.
  std::string body =
      "{ \"signature\":\"abc\", \"payload\":{\"b\":[1,-2,1.50,true,null],\"a\":\"x\"},"
      " \"command\":{\"StartClash\":null}, \"timestamp\":123, \"id\":\"a1\" }";
  ProgramOutcome form = run_program(CTL, {"signing-form"}, {}, body);
  EXPECT_EQ(form.exit_code, 0);
  // In the canonical form, fields are in a fixed order and payload keys are sorted, "a" before
  // "b". 1.50 becomes 1.5, the command becomes its name, the signature is emptied and all spacing
  // is dropped.
  EXPECT_EQ(form.out,
            "{\"id\":\"a1\",\"timestamp\":123,\"command\":\"StartClash\",\"payload\":{\"a\":\"x\","
            "\"b\":[1,-2,1.5,true,null]},\"signature\":\"\"}\n");
  ProgramOutcome error = run_program(CTL, {"signing-form"}, {}, "{\"id\":1}");
  EXPECT_EQ(error.exit_code, 1);
  // {"id":1 is 7 characters, so the decode error points at column 7.
  EXPECT_EQ(error.out, "invalid type: integer `1`, expected a string at line 1 column 7\n");
}

}  // namespace
}  // namespace vesk_service::testing
