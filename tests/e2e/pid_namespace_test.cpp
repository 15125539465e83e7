// The service's sweep of stray cores with the real `pkill`, which signals every process whose
// command line names the core. It may only ever run inside a private PID namespace: the test makes
// one of its own in a child process, proves it, and runs its body there as the namespace's first
// process, where only the processes it started are visible; without one it is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/core_sandbox.h"
#include "support/private_namespace.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/tcp_listener.h"

namespace vesk_service::testing {
namespace {

const std::string BINARY = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;

TEST(RealPkillInPidNamespace, ClientNamingTheCoreGetsItsReplyAndStrayCoresEnd) {
  NamespaceRun run = run_in_private_namespace(
      Isolation::MountAndPid,
      [] {
        CoreSandbox sandbox;
        ServiceProcess stray(sandbox.bin_path(), {"-d", sandbox.config_dir("stray"), "-ext-ctl",
                                                  "127.0.0.1:" + std::to_string(free_port())});
        ASSERT_TRUE(sandbox.wait_ready("stray").has_value());
        // The search path holds the real pkill: here, and only here, in place of the stand-in.
        ServiceProcess service(BINARY, {}, {{"PATH", "/usr/bin:/bin"}});
        ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
        const std::map<std::string, std::string> env = {
            {"VESK_SERVICE_SOCKET", service.socket_path()}, {"VESK_SERVICE_SECRET", TEST_SECRET}};

        ProgramOutcome start =
            run_program(CTL,
                        {"start", "--bin", sandbox.bin_path(), "--config-dir",
                         sandbox.config_dir("one"), "--log-file", sandbox.dir().file("one.log"),
                         "--controller", "127.0.0.1:" + std::to_string(free_port())},
                        env);
        EXPECT_EQ(start.exit_code, 0) << start.err;
        EXPECT_NE(start.out.find("\"message\":\"Clash started\""), std::string::npos) << start.out;

        // The sweep did run: the core nobody recorded ended on pkill's default signal.
        std::optional<int> stray_status = stray.wait_exit();
        ASSERT_TRUE(stray_status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*stray_status) && WTERMSIG(*stray_status) == SIGTERM)
            << *stray_status;
        // The new core started after it and still runs.
        std::optional<std::uint32_t> pid = sandbox.wait_ready("one");
        ASSERT_TRUE(pid.has_value());
        EXPECT_FALSE(process_gone(*pid));
        EXPECT_EQ(run_program(CTL, {"stop"}, env).exit_code, 0);
        EXPECT_TRUE(process_gone(*pid));
      },
      &::testing::Test::HasFailure);
  if (run.unavailable) GTEST_SKIP() << *run.unavailable;
  EXPECT_TRUE(run.passed) << run.report;
}

}  // namespace
}  // namespace vesk_service::testing
