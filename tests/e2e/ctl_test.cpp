// vesk-ctl against the built service: exit statuses, messages and the signing-form helper.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/platform.h"
#include "support/service_process.h"
#include "support/signing.h"

namespace vesk_service::testing {
namespace {

const std::string SERVICE = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;

class Ctl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.wait_for_log("IPC server listening on")); }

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
  EXPECT_NE(version.out.find("\"data\":{\"protocol\":2,\"version\":\"1.3.39\"}}\n"),
            std::string::npos)
      << version.out;
  ProgramOutcome status = ctl({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("{\"pid\":null,\"running\":false}"), std::string::npos);
  EXPECT_EQ(ctl({"stop"}).exit_code, 0);
}

TEST_F(Ctl, RefusedRequestExitsOneWithTheMessage) {
  ProgramOutcome refused = ctl({"status"}, "a-wrong-secret-of-28-chars!!");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "vesk-ctl: the service refused the request: Invalid signature\n");
  ProgramOutcome failed = ctl({"start", "--bin", "/nonexistent/core", "--config-dir", "/tmp",
                               "--log-file", service.dir().file("core.log")});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err,
            "vesk-ctl: the service refused the request: Config test execution failed: " +
                platform::error_text(ENOENT) + "\n");
}

TEST_F(Ctl, NoReplyOrBadArgumentsExitTwo) {
  TempDir elsewhere;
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
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.first_line);
  }
  ProgramOutcome bad_secret = ctl({"status"}, "short");
  EXPECT_EQ(bad_secret.exit_code, 2);
  EXPECT_EQ(bad_secret.err.find("short"), std::string::npos);
}

TEST(CtlSigningForm, PrintsCanonicalFormOrDecodeError) {
  std::string body =
      "{ \"signature\":\"abc\", \"payload\":{\"b\":[1,-2,1.50,true,null],\"a\":\"x\"},"
      " \"command\":{\"StartClash\":null}, \"timestamp\":123, \"id\":\"a1\" }";
  ProgramOutcome form = run_program(CTL, {"signing-form"}, {}, body);
  EXPECT_EQ(form.exit_code, 0);
  EXPECT_EQ(form.out,
            "{\"id\":\"a1\",\"timestamp\":123,\"command\":\"StartClash\",\"payload\":{\"a\":\"x\","
            "\"b\":[1,-2,1.5,true,null]},\"signature\":\"\"}\n");
  ProgramOutcome error = run_program(CTL, {"signing-form"}, {}, "{\"id\":1}");
  EXPECT_EQ(error.exit_code, 1);
  EXPECT_EQ(error.out, "invalid type: integer `1`, expected a string at line 1 column 7\n");
}

}  // namespace
}  // namespace vesk_service::testing
