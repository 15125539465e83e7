#include "process/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "process/command.h"
#include "support/core_sandbox.h"
#include "support/log_capture.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vesk_service::process {
namespace {

using testing::LogCapture;
using testing::StandIns;

constexpr const char* SYSTEM_PATH = "/usr/bin:/bin";
const std::string NOT_FOUND = platform::error_text(ENOENT);

// A child of this test, reaped by a thread of its own as soon as it ends (as the service reaps
// its core), so that `ps` stops listing it once it has ended.
class ReapedChild {
 public:
  explicit ReapedChild(const std::string& script) {
    Result<Child> child = spawn(Command{"sh",
                                        {"-c", script},
                                        Stream::null_device(),
                                        Stream::null_device(),
                                        Stream::null_device()},
                                SYSTEM_PATH);
    EXPECT_TRUE(child.ok()) << child.error();
    if (!child.ok()) return;
    pid_ = child.value().pid();
    waiter_ =
        std::thread([this, owned = std::move(child).value()]() mutable { status_ = owned.wait(); });
  }
  ~ReapedChild() {
    if (waiter_.joinable()) {
      if (!testing::process_gone(pid_)) kill(static_cast<pid_t>(pid_), SIGKILL);
      waiter_.join();
    }
  }

  std::uint32_t pid() const { return pid_; }
  // Joins the waiter; the child must be ending.
  int wait_status() {
    waiter_.join();
    return status_.ok() ? status_.value() : -1;
  }

 private:
  std::uint32_t pid_ = 0;
  Result<int> status_ = fail("not reaped");
  std::thread waiter_;
};

// A pid that named a child of this test and has been reaped since.
std::uint32_t reaped_pid() {
  ReapedChild child("exit 0");
  child.wait_status();
  return child.pid();
}

TEST(SendSignal, RunsKillWithTheOptionAndPlainDecimalPid) {
  StandIns stand_ins({"kill"});
  ASSERT_TRUE(send_signal(7, Signal::Interrupt, stand_ins.search_path("")).ok());
  ASSERT_TRUE(send_signal(4294967295u, Signal::Kill, stand_ins.search_path("")).ok());
  // A failing kill is not an error.
  stand_ins.fail("kill", "-2", 1, "kill: no such process\n");
  ASSERT_TRUE(send_signal(8, Signal::Interrupt, stand_ins.search_path("")).ok());
  EXPECT_EQ(stand_ins.calls(),
            (std::vector<std::string>{"kill -2 7", "kill -9 4294967295", "kill -2 8"}));
}

TEST(IsRunning, AsksPsAboutThePid) {
  Result<bool> self = is_running(static_cast<std::uint32_t>(getpid()), SYSTEM_PATH);
  ASSERT_TRUE(self.ok()) << self.error();
  EXPECT_TRUE(self.value());

  Result<bool> gone = is_running(reaped_pid(), SYSTEM_PATH);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_FALSE(gone.value());

  Result<bool> no_ps = is_running(1, "");
  ASSERT_FALSE(no_ps.ok());
  EXPECT_EQ(no_ps.error(), NOT_FOUND);
}

TEST(KillMatching, RunsPkillAndIgnoresEveryOutcome) {
  StandIns stand_ins({"pkill"});
  kill_matching("vesk-test-pattern", stand_ins.search_path(""));
  stand_ins.fail("pkill", "-f", 1, "");
  kill_matching("other pattern", stand_ins.search_path(""));
  EXPECT_EQ(stand_ins.calls(),
            (std::vector<std::string>{"pkill -f vesk-test-pattern", "pkill -f other pattern"}));
  StandIns none(std::vector<std::string>{});
  kill_matching("vesk-test-pattern", none.search_path(""));  // no pkill at all: nothing happens
}

TEST(HelperCommands, OneThatHangsIsKilledAndItsStepFails) {
  // The three run side by side, so the test waits for one limit, not three.
  StandIns stand_ins({"kill", "ps", "pkill"});
  stand_ins.hang("kill", "-2");
  stand_ins.hang("ps", "-p");
  stand_ins.hang("pkill", "-f");
  const std::string path = stand_ins.search_path("");
  const auto started = std::chrono::steady_clock::now();
  Result<void> signalled;
  Result<bool> probed = false;
  std::thread kill_thread([&] { signalled = send_signal(7, Signal::Interrupt, path); });
  std::thread ps_thread([&] { probed = is_running(7, path); });
  std::thread pkill_thread([&] { kill_matching("vesk-test-pattern", path); });
  kill_thread.join();
  ps_thread.join();
  pkill_thread.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(40));
  ASSERT_FALSE(signalled.ok());
  EXPECT_EQ(signalled.error(), "`kill` did not finish within 10 seconds");
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error(), "`ps` did not finish within 10 seconds");
}

TEST(StopProcess, InterruptsThenKillsWhatIgnoresTheInterrupt) {
  struct Case {
    const char* script;
    int died_of;
    bool warned;
  };
  // Each script marks itself ready once its disposition is in place, so SIGINT cannot arrive
  // before the trap does.
  const Case cases[] = {
      {": > ready; exec sleep 30", SIGINT, false},
      {"trap '' INT; : > ready; exec sleep 30", SIGKILL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    testing::TempDir dir;
    LogCapture log;
    ReapedChild child("cd " + dir.path() + " && " + c.script);
    ASSERT_TRUE(testing::wait_until([&] { return dir.exists("ready"); }));
    auto started = std::chrono::steady_clock::now();
    Result<void> stopped = stop_process(child.pid(), SYSTEM_PATH);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    int status = child.wait_status();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.died_of);
    std::vector<std::string> expected_log;
    if (c.warned) {
      expected_log.push_back("WARN  vesk_service::process] Process " + std::to_string(child.pid()) +
                             " did not exit after SIGINT, sending SIGKILL");
      // Twenty probes 100 ms apart come first.
      EXPECT_GE(took, std::chrono::milliseconds(1900));
    }
    EXPECT_EQ(log.lines(), expected_log);
  }
}

TEST(StopProcess, PidThatIsGoneIsStoppedQuietly) {
  LogCapture log;
  Result<void> stopped = stop_process(reaped_pid(), SYSTEM_PATH);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(StopProcess, MissingCommandEndsTheStop) {
  // Stand-ins only: nothing here can signal a real process.
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> expected_calls;
  };
  const Case cases[] = {
      {{"ps"}, {}},                  // no kill: no probe either
      {{"kill"}, {"kill -2 4242"}},  // no ps: SIGINT went out, SIGKILL never does
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present.front());
    StandIns stand_ins(c.present);
    Result<void> stopped = stop_process(4242, stand_ins.search_path(""));
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), NOT_FOUND);
    EXPECT_EQ(stand_ins.calls(), c.expected_calls);
  }
}

TEST(StopProcess, ExitedChildIsNeverSignalled) {
  // The stand-in ps lists every pid, so only the exit flag can end the stop early.
  StandIns stand_ins({"kill", "ps"});
  std::atomic<bool> exited{true};
  ASSERT_TRUE(stop_process(4242, stand_ins.search_path(""), &exited).ok());
  EXPECT_EQ(stand_ins.calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk_service::process
