// Starting, reporting and stopping the fake core through the built service. A recording
// stand-in answers for `pkill`, so no real process outside the test is ever signalled.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/core_sandbox.h"
#include "support/framing.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/stand_ins.h"
#include "support/tcp_listener.h"

namespace vesk_service::testing {
namespace {

// Both paths come from compile definitions, so every test drives the built service and client as
// separate processes.
const std::string BINARY = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;

class CoreThroughService : public ::testing::Test {
 protected:
  // Requests sent before this line appears could find no socket yet. So every test starts only
  // once the service reports it is listening.
  void SetUp() override { ASSERT_TRUE(service.wait_for_log("IPC server listening on")); }

  // A start of the fake core with `config`, its output in `log_file` (by default beside it).
  std::string payload(const std::string& config, std::string log_file = "") {
    // For a config named "one", the log goes to sandbox.dir().file("one.log").
    if (log_file.empty()) log_file = sandbox.dir().file(config + ".log");
    // Values are joined in without JSON escaping, so the sandbox paths and any given log_file must
    // hold no quote or backslash. Each call asks free_port for a fresh port for the controller
    // address.
    return "{\"bin_path\":\"" + sandbox.bin_path() + "\",\"config_dir\":\"" +
           sandbox.config_dir(config) +
           "\",\"controller\":\"127.0.0.1:" + std::to_string(free_port()) + "\",\"log_file\":\"" +
           log_file + "\"}";
  }
  // The request is signed for the current time, framed and sent on the service socket. The raw
  // reply bytes, frame header included, come back so they can be compared with reply().
  std::string request(const std::string& id, const std::string& command,
                      const std::string& body = "null") {
    return send_and_read(service.socket_path(),
                         frame(signed_request(id, now_seconds(), command, body)));
  }
  // The caller's text continues straight after "success": and must close the object itself. For
  // example, reply("s4", "true,...}") frames {"id":"s4","success":true,...}.
  std::string reply(const std::string& id, const std::string& rest) {
    return frame("{\"id\":\"" + id + "\",\"success\":" + rest);
  }

  CoreSandbox sandbox;
  // Only pkill is replaced; calls() returns the command lines it was run with.
  StandIns stand_ins{{"pkill"}};
  ServiceProcess service{
      BINARY,
      {},
      {{"VESK_SERVICE_SECRET", TEST_SECRET}, {"PATH", stand_ins.search_path("/usr/bin:/bin")}}};
};

TEST_F(CoreThroughService, StartStatusStop) {
  EXPECT_EQ(request("s1", "StartClash", payload("one")),
            reply("s1", "true,\"message\":\"Clash started\",\"data\":null}"));
  // The sandbox reports the pid once the fake core is ready. This is an ASSERT because every later
  // step dereferences the pid.
  std::optional<std::uint32_t> pid = sandbox.wait_ready("one");
  ASSERT_TRUE(pid.has_value());
  std::string pid_text = std::to_string(*pid);
  // The pid in the service's log must equal the one the sandbox saw. This ties the service's child
  // to the running fake core.
  EXPECT_TRUE(service.wait_for_log("INFO  vesk_service::core_manager] mihomo started with pid " +
                                   pid_text + " via service"));
  // A start makes exactly one pkill call, with -f mihomo.
  EXPECT_EQ(stand_ins.calls(), (std::vector<std::string>{"pkill -f mihomo"}));
  EXPECT_EQ(
      request("s2", "GetStatus"),
      reply("s2", "true,\"message\":\"OK\",\"data\":{\"pid\":" + pid_text + ",\"running\":true}}"));

  // vesk-ctl reads the same state over the same socket. Its output must carry the pid the service
  // just reported.
  ProgramOutcome status = run_program(
      CTL, {"status"},
      {{"VESK_SERVICE_SOCKET", service.socket_path()}, {"VESK_SERVICE_SECRET", TEST_SECRET}});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("\"pid\":" + pid_text), std::string::npos);

  EXPECT_EQ(request("s3", "StopClash"),
            reply("s3", "true,\"message\":\"Clash stopped\",\"data\":null}"));
  EXPECT_TRUE(service.wait_for_log("INFO  vesk_service::core_manager] mihomo stopped (pid " +
                                   pid_text + ")"));
  // The stop must actually end the process, not only reply that it did.
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_EQ(request("s4", "GetStatus"),
            reply("s4", "true,\"message\":\"OK\",\"data\":{\"pid\":null,\"running\":false}}"));
  EXPECT_EQ(service.raw_log().find("IPC error"), std::string::npos);
}

// The two cases differ only in how the payload reaches vesk-ctl. One passes a file path; the other
// passes "-" and feeds the same body on standard input.
TEST_F(CoreThroughService, CtlStartsFromAPayloadFileOrStandardInput) {
  struct Case {
    std::string config;
    bool from_file;
  };
  for (const Case& c : {Case{"from-file", true}, Case{"from-input", false}}) {
    SCOPED_TRACE(c.config);
    const std::string body = payload(c.config);
    // The file is written in both cases; only the from-file case names it.
    sandbox.dir().write_file(c.config + ".json", body);
    ProgramOutcome start = run_program(
        CTL, {"start", "--payload", c.from_file ? sandbox.dir().file(c.config + ".json") : "-"},
        {{"VESK_SERVICE_SOCKET", service.socket_path()}, {"VESK_SERVICE_SECRET", TEST_SECRET}},
        c.from_file ? "" : body);
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_NE(start.out.find("\"message\":\"Clash started\""), std::string::npos) << start.out;
    ASSERT_TRUE(sandbox.wait_ready(c.config).has_value());
    // The fake core records its arguments. Five are expected, and the third must be the config
    // directory, sandbox.dir().file(config).
    const std::vector<std::string> args = sandbox.args(c.config);
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[2], sandbox.dir().file(c.config));
  }
  // A single stop follows both starts and still reports success.
  EXPECT_EQ(request("p1", "StopClash"),
            reply("p1", "true,\"message\":\"Clash stopped\",\"data\":null}"));
}

TEST_F(CoreThroughService, FailedStartIsAReplyNotAnError) {
  // Called before make_invalid; its return value is unused.
  sandbox.config_dir("bad");
  sandbox.make_invalid("bad", "line 3: unknown key\n");
  // The validator's text comes back inside the message, with its line feed escaped in the JSON.
  // The request itself still gets an ordinary reply.
  EXPECT_EQ(request("b1", "StartClash", payload("bad")),
            reply("b1",
                  "false,\"message\":\"Config validation failed: line 3: unknown key\\n\","
                  "\"data\":null}"));
  // The command line is the last log line: the failed start logged nothing after it.
  EXPECT_EQ(service.log_lines().back(), "INFO  vesk_service::ipc_server] IPC command: StartClash");
  EXPECT_EQ(service.raw_log().find("IPC error"), std::string::npos);
  // No pkill runs when validation fails.
  EXPECT_TRUE(stand_ins.calls().empty());
}

// Root asking for a start: another user's link above the log file, pointing into a folder only
// root can write, is not followed and nothing is made or cleared there; root's own link is.
TEST_F(CoreThroughService, RootsLogPathFollowsNoOtherUsersLink) {
  // Only root can chown a directory and a link to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users can be made only by root";
  // An arbitrary uid, used only as an owner that is not root.
  constexpr uid_t STRANGER = 4343;
  const TempDir& dir = sandbox.dir();
  const std::string root_only = dir.make_directory("root-only");
  // With mode 0700, only root can write under root-only.
  ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
  // This known content shows whether the start cleared or truncated an existing log.
  dir.write_file("root-only/core.log", "precious");
  const std::string pub = dir.make_directory("pub");
  ASSERT_EQ(::chown(pub.c_str(), STRANGER, STRANGER), 0);
  const std::string planted = dir.make_link("pub/logs", root_only);
  // lchown changes the owner of the link itself, not of the directory it points to.
  ASSERT_EQ(::lchown(planted.c_str(), STRANGER, STRANGER), 0);
  // A second link to the same place, still owned by root.
  const std::string roots = dir.make_link("roots", root_only);

  // core.log must not be cleared, and new.log must not be created.
  for (const char* name : {"core.log", "new.log"}) {
    SCOPED_TRACE(name);
    const std::string log_file = planted + "/" + name;
    EXPECT_EQ(request("l1", "StartClash", payload("linked", log_file)),
              reply("l1", "false,\"message\":\"Failed to spawn mihomo: the log file " + log_file +
                              " passes through a link of uid 4343\",\"data\":null}"));
  }
  // Both refused starts left the target folder as it was.
  EXPECT_EQ(dir.read_file("root-only/core.log"), "precious");
  EXPECT_FALSE(dir.exists("root-only/new.log"));

  // Root's own link is followed and the start succeeds.
  EXPECT_EQ(request("l2", "StartClash", payload("linked", roots + "/core.log")),
            reply("l2", "true,\"message\":\"Clash started\",\"data\":null}"));
  EXPECT_TRUE(sandbox.wait_ready("linked").has_value());
  // The test waits for the start to be logged before asking for the stop.
  EXPECT_TRUE(service.wait_for_log("mihomo started with pid"));
  EXPECT_EQ(request("l3", "StopClash"),
            reply("l3", "true,\"message\":\"Clash stopped\",\"data\":null}"));
}

}  // namespace
}  // namespace vesk_service::testing
