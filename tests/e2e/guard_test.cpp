// The guards of the tests that mount, install or run the real `pkill` trust no announcement.
// Each guarded script and test runs inside a throw-away mount namespace of this test's own, with
// the variable that once told it "already inside" set, or with the descriptors of a namespace
// entry forged to name the namespace it runs in: it must make and prove a namespace of its own,
// or refuse, and the throw-away namespace's mount table must be as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/private_namespace.h"
#include "support/service_process.h"

namespace vesk_service::testing {
namespace {

const std::string BINARY = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;

std::string mount_table() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `command` through bash, first opening descriptors 8 and 9 on the namespaces bash runs in,
// as if an entry step had made no namespace at all.
std::vector<std::string> with_forged_proof(const std::vector<std::string>& command) {
  std::vector<std::string> args = {
      "-c", "exec 8</proc/self/ns/mnt 9</proc/self/ns/pid; exec \"$@\"", "bash"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

struct Guarded {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int exit_code;     // 0: it made and proved a namespace of its own, and passed there
  const char* said;  // a part of what it printed
};

TEST(NamespaceGuards, OldVariablesAndForgedDescriptorsOpenNothing) {
  Result<std::string> self = platform::current_executable_path();
  ASSERT_TRUE(self.ok()) << self.error();
  const std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
  const std::map<std::string, std::string> install_env = {
      {"PATH", path}, {"VESK_TEST_INSIDE_MOUNT_NAMESPACE", "1"}};
  const std::map<std::string, std::string> try_env = {
      {"PATH", path}, {"VESK_TRY_INSIDE", "1"}, {"VESK_TRY_BUILD", VESK_BUILD_DIR}};
  const std::vector<std::string> install = {VESK_SYSTEMD_INSTALL_SCRIPT, BINARY, CTL};
  const std::vector<std::string> pkill_test = {"--gtest_filter=RealPkillInPidNamespace.*"};
  const std::vector<Guarded> rows = {
      {"the install script, its old variable set",
       VESK_SYSTEMD_INSTALL_SCRIPT,
       {BINARY, CTL},
       install_env,
       0,
       "every check passed"},
      {"the install script, its proof forged", "/bin/bash", with_forged_proof(install), install_env,
       1, "refusing"},
      {"the try script, its old variable set",
       VESK_TRY_SCRIPT,
       {},
       try_env,
       0,
       "every step answered as expected"},
      {"the try script, its proof forged", "/bin/bash", with_forged_proof({VESK_TRY_SCRIPT}),
       try_env, 1, "refusing"},
      {"the trace check's test, its proof forged",
       "/bin/bash",
       with_forged_proof({VESK_TRACES_TEST_SCRIPT, BINARY}),
       {{"PATH", path}},
       1,
       "refusing"},
      {"the real-pkill test, its old variable set",
       self.value(),
       pkill_test,
       {{"PATH", path}, {"VESK_TEST_INSIDE_PID_NAMESPACE", "1"}},
       0,
       "[  PASSED  ] 1 test."},
  };
  for (const Guarded& row : rows) {
    SCOPED_TRACE(row.name);
    NamespaceRun run = run_in_private_namespace(
        Isolation::Mount,
        [&row] {
          const std::string before = mount_table();
          ProgramOutcome outcome = run_program(row.program, row.args, row.env);
          EXPECT_EQ(outcome.exit_code, row.exit_code) << outcome.out << outcome.err;
          EXPECT_NE((outcome.out + outcome.err).find(row.said), std::string::npos)
              << outcome.out << outcome.err;
          EXPECT_EQ(mount_table(), before);
        },
        &::testing::Test::HasFailure);
    if (run.unavailable) GTEST_SKIP() << *run.unavailable;
    EXPECT_TRUE(run.passed) << run.report;
  }
}

}  // namespace
}  // namespace vesk_service::testing
