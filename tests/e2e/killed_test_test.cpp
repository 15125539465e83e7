// What a test starts ends with the test, however the test ends. This binary, run in a helper mode
// that starts a service and a fake core through it, is killed with SIGKILL, its whole process
// group at once: the watcher of the service's process group must end both, and a later sweep
// must remove the folders the killed test left behind, which carry its mark.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/core_sandbox.h"
#include "support/framing.h"
#include "support/processes.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/tcp_listener.h"
#include "support/wait.h"

extern char** environ;

namespace vesk_service::testing {
namespace {

const std::string BINARY = VESK_SERVICE_BINARY;
const std::string HELPER = "KilledTest.DISABLED_HoldsAServiceAndACoreUntilItsInputEnds";

// Helper mode, run by the test below: starts a service and a fake core through it, prints
// "service: PID", "core: PID", a "folder: PATH" line for each scratch folder it made, then
// "ready", and waits until its standard input ends.
TEST(KilledTest, DISABLED_HoldsAServiceAndACoreUntilItsInputEnds) {
  CoreSandbox sandbox;
  ServiceProcess service(BINARY);
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  const std::string payload = "{\"bin_path\":\"" + sandbox.bin_path() + "\",\"config_dir\":\"" +
                              sandbox.config_dir("core") +
                              "\",\"controller\":\"127.0.0.1:" + std::to_string(free_port()) +
                              "\",\"log_file\":\"" + sandbox.dir().file("core.log") + "\"}";
  const std::string reply = send_and_read(
      service.socket_path(), frame(signed_request("h1", now_seconds(), "StartClash", payload)));
  ASSERT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
  const std::optional<std::uint32_t> core = sandbox.wait_ready("core");
  ASSERT_TRUE(core.has_value());

  std::printf("service: %d\ncore: %u\nfolder: %s\nfolder: %s\nfolder: %s\nready\n",
              static_cast<int>(service.pid()), *core, service.dir().path().c_str(),
              service.stand_ins().directory().c_str(), sandbox.dir().path().c_str());
  std::fflush(stdout);
  char byte = 0;
  while (::read(0, &byte, 1) > 0 || errno == EINTR) {
  }
}

struct Report {
  pid_t service = -1;
  pid_t core = -1;
  std::vector<std::string> folders;
};

pid_t pid_in(const std::string& text) {
  pid_t pid = -1;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

Report parse(const std::string& text) {
  Report report;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("service: ", 0) == 0) report.service = pid_in(line.substr(9));
    if (line.rfind("core: ", 0) == 0) report.core = pid_in(line.substr(6));
    if (line.rfind("folder: ", 0) == 0) report.folders.push_back(line.substr(8));
  }
  return report;
}

// Reads what `fd` brings until a line "ready" has come, the stream ends or `limit` passes.
std::string read_until_ready(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  char buffer[4096];
  while (text.find("\nready\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

TEST(KilledTest, ItsServiceAndCoreEndAndTheSweepRemovesItsFolders) {
  Result<std::string> self = platform::current_executable_path();
  ASSERT_TRUE(self.ok()) << self.error();
  // On Linux the service and the core come to this process once their parents are gone, so
  // that it reaps them and sees them go; on macOS launchd does.
  AdoptOrphans adopt;
  Result<platform::Pipe> input = platform::open_pipe();
  Result<platform::Pipe> output = platform::open_pipe();
  ASSERT_TRUE(input.ok() && output.ok());

  std::vector<std::string> argv_strings = {self.value(), "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=" + HELPER};
  std::vector<char*> argv = c_strings(argv_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.value().read_end.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, output.value().write_end.get(), 1);
  // The helper leads a group of its own, which is killed whole, as a runner or a terminal kills
  // a test: the watcher must not be in it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t helper = -1;
  const int spawned = posix_spawn(&helper, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  output.value().write_end.reset();

  const std::string text =
      read_until_ready(output.value().read_end.get(), std::chrono::seconds(60));
  const Report report = parse(text);
  ::kill(-helper, SIGKILL);
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_NE(text.find("\nready\n"), std::string::npos) << text;
  ASSERT_GT(report.service, 1) << text;
  ASSERT_GT(report.core, 1) << text;
  ASSERT_EQ(report.folders.size(), 3u) << text;

  const bool ended = wait_until(
      [&] {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return process_gone(static_cast<std::uint32_t>(report.service)) &&
               process_gone(static_cast<std::uint32_t>(report.core));
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(ended);
  if (!ended) {
    // Not left to run on should the watcher have failed.
    ::kill(-report.service, SIGKILL);
    ::kill(report.core, SIGKILL);
  }

  for (const std::string& folder : report.folders) EXPECT_EQ(::access(folder.c_str(), F_OK), 0);
  const ProgramOutcome sweep =
      run_program(VESK_TRACES_SCRIPT, {"sweep"}, {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}});
  EXPECT_EQ(sweep.exit_code, 0) << sweep.out << sweep.err;
  for (const std::string& folder : report.folders) {
    SCOPED_TRACE(folder);
    EXPECT_NE(::access(folder.c_str(), F_OK), 0);
    // The sweep names folders by their physical paths, which on macOS start with /private.
    const std::string name = folder.substr(folder.rfind('/'));
    EXPECT_NE(
        sweep.err.find(name + " (left by process " + std::to_string(helper) + ", which has ended)"),
        std::string::npos)
        << sweep.err;
  }
}

}  // namespace
}  // namespace vesk_service::testing
