// The service's sweep of stray cores with the real `pkill`, which signals every process whose
// command line names the core. It may only ever run inside a private PID namespace: the test
// starts itself again under `unshare --pid --fork --mount-proc` (root on Linux) and runs its
// body there, where only the processes it started are visible; without that it is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/platform.h"
#include "support/core_sandbox.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/tcp_listener.h"

namespace vesk_service::testing {
namespace {

const std::string BINARY = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;
const std::string UNSHARE = "/usr/bin/unshare";
const std::vector<std::string> NAMESPACE_OPTIONS = {"--pid", "--fork", "--mount-proc"};
// Set for the run inside the namespace.
constexpr const char* INSIDE = "VESK_TEST_INSIDE_PID_NAMESPACE";

// With --fork this process is the namespace's first, and with --mount-proc /proc shows the
// namespace; both must hold before anything here may signal by command line.
bool in_private_namespace() {
  char self[32] = {0};
  const ssize_t length = readlink("/proc/self", self, sizeof self - 1);
  return getpid() == 1 && length > 0 && std::string(self, static_cast<size_t>(length)) == "1";
}

// What the run inside needs of this environment: the sanitizers' settings.
std::map<std::string, std::string> inner_environment() {
  std::map<std::string, std::string> env = {{INSIDE, "1"}, {"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// Runs the current test again inside a new PID namespace, or skips it when none can be made.
void run_inside_namespace() {
  if (access(UNSHARE.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no private PID namespace: " << UNSHARE
                 << " is missing (Linux with util-linux only)";
  }
  std::vector<std::string> probe = NAMESPACE_OPTIONS;
  probe.push_back("/bin/true");
  ProgramOutcome probed = run_program(UNSHARE, probe, {{"PATH", "/usr/bin:/bin"}});
  if (probed.exit_code != 0) {
    GTEST_SKIP() << "no private PID namespace: unshare --pid --fork --mount-proc needs root on "
                    "Linux ("
                 << probed.err << ")";
  }
  Result<std::string> self = platform::current_executable_path();
  ASSERT_TRUE(self.ok()) << self.error();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = NAMESPACE_OPTIONS;
  args.push_back(self.value());
  args.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  ProgramOutcome inner = run_program(UNSHARE, args, inner_environment());
  EXPECT_EQ(inner.exit_code, 0) << inner.out << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test."), std::string::npos) << inner.out << inner.err;
}

TEST(RealPkillInPidNamespace, ClientNamingTheCoreGetsItsReplyAndStrayCoresEnd) {
  if (std::getenv(INSIDE) == nullptr) {
    run_inside_namespace();
    return;
  }
  ASSERT_TRUE(in_private_namespace()) << "refusing to run the real pkill outside a private PID "
                                         "namespace";

  CoreSandbox sandbox;
  ServiceProcess stray(sandbox.bin_path(), {"-d", sandbox.config_dir("stray"), "-ext-ctl",
                                            "127.0.0.1:" + std::to_string(free_port())});
  ASSERT_TRUE(sandbox.wait_ready("stray").has_value());
  // The search path holds the real pkill: here, and only here, in place of the stand-in.
  ServiceProcess service(BINARY, {}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  const std::map<std::string, std::string> env = {{"VESK_SERVICE_SOCKET", service.socket_path()},
                                                  {"VESK_SERVICE_SECRET", TEST_SECRET}};

  ProgramOutcome start =
      run_program(CTL,
                  {"start", "--bin", sandbox.bin_path(), "--config-dir", sandbox.config_dir("one"),
                   "--log-file", sandbox.dir().file("one.log"), "--controller",
                   "127.0.0.1:" + std::to_string(free_port())},
                  env);
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_NE(start.out.find("\"message\":\"Clash started\""), std::string::npos) << start.out;

  // The sweep did run: the core nobody recorded ended on pkill's default signal.
  std::optional<int> stray_status = stray.wait_exit();
  ASSERT_TRUE(stray_status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*stray_status) && WTERMSIG(*stray_status) == SIGTERM) << *stray_status;
  // The new core started after it and still runs.
  std::optional<std::uint32_t> pid = sandbox.wait_ready("one");
  ASSERT_TRUE(pid.has_value());
  EXPECT_FALSE(process_gone(*pid));
  EXPECT_EQ(run_program(CTL, {"stop"}, env).exit_code, 0);
  EXPECT_TRUE(process_gone(*pid));
}

}  // namespace
}  // namespace vesk_service::testing
