/*
 * Exercises running external programs through Command: a program name, its argument list and three
 * Streams for standard input, output and error. run resolves the program on the search path it is
 * given, waits for it (optionally under a time limit), and returns a Completion holding the
 * captured text, the raw wait status and whether the limit ended it. spawn starts the program and
 * returns a Child that carries its pid and an exit flag shared by pointer, can be terminated, and
 * is killed and reaped when dropped or handed to wait_in_background. The shell helper wraps a
 * script in sh -c so each case can state its child's behaviour in one line.
 */
#include "process/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "support/core_sandbox.h"
#include "support/report_lines.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vesk_service::process {
namespace {

using testing::report_line;
using testing::TempDir;

constexpr const char* SYSTEM_PATH = "/usr/bin:/bin";

// Standard input reads the null device and both outputs are captured. The "sh" after the script
// becomes $0, so the extra arguments appended below arrive as $1 onward and "$@" expands to
// exactly them.
Command shell(const std::string& script, std::vector<std::string> arguments = {}) {
  Command command{
      "sh", {"-c", script, "sh"}, Stream::null_device(), Stream::capture(), Stream::capture()};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

TEST(CommandRun, PassesArgumentsUnchanged) {
  // An empty string, a word with a space, something shaped like an option and an unexpanded $HOME
  // each come back bracketed as given. This shows every argument reaches the child as one separate
  // word, with no shell parsing in between.
  Result<Completion> done =
      run(shell("printf '[%s]\\n' \"$@\"", {"two words", "", "-d", "$HOME"}), SYSTEM_PATH);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done.value().output, "[two words]\n[]\n[-d]\n[$HOME]\n");
  EXPECT_EQ(done.value().error, "");
}

TEST(CommandRun, CapturesBothStreamsWhateverTheOrderOfWriting) {
  // A megabyte on standard error first: a reader that drains standard output to its end before
  // looking at standard error would wait forever on a full pipe.
  Result<Completion> done = run(
      shell("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; echo end >&2"), SYSTEM_PATH);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done.value().output.size(), 1000000u);
  // One million zero bytes from head, plus the four bytes of "end\n".
  EXPECT_EQ(done.value().error.size(), 1000004u);
  EXPECT_TRUE(done.value().error.ends_with("end\n"));
}

TEST(CommandRun, CaptureKeepsAtMostItsShareAndDrainsTheRest) {
  // Dropped bytes are still read, so the child finishes instead of blocking on a full pipe.
  Command command =
      shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo done >&2; exit 3");
  // A share of 0 keeps nothing of standard output. A share of 1000 keeps only the first 1000 bytes
  // of standard error, which are all zeros written by head, so "done" is lost while the exit code
  // 3 is still reported.
  command.output = Stream::capture(0);
  command.error = Stream::capture(1000);
  Result<Completion> done = run(command, SYSTEM_PATH);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done.value().output, "");
  EXPECT_EQ(done.value().error, std::string(1000, '\0'));
  ASSERT_TRUE(WIFEXITED(done.value().wait_status));
  EXPECT_EQ(WEXITSTATUS(done.value().wait_status), 3);
  EXPECT_FALSE(done.value().timed_out);
}

TEST(CommandRun, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    bool succeeded;
    int exit_code;  // -1: ended by a signal
    int signal;
  };
  const Case cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 3", false, 3, 0},
      {"kill -TERM $$", false, -1, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Result<Completion> done = run(shell(c.script), SYSTEM_PATH);
    ASSERT_TRUE(done.ok()) << done.error();
    int status = done.value().wait_status;
    EXPECT_EQ(done.value().succeeded(), c.succeeded);
    // A negative exit_code marks the signal case, whose status must test as signalled rather than
    // exited.
    if (c.exit_code >= 0) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
  }
}

TEST(CommandRun, FindsProgramsOnlyOnTheGivenSearchPath) {
  TempDir dir;
  dir.make_directory("empty");
  dir.make_directory("first");
  dir.make_directory("second");
  dir.make_directory("not-executable");
  // A directory named tool sits on the path, so an entry that exists but is not a runnable file
  // must be passed over.
  dir.make_directory("directory/tool");
  dir.write_file("first/tool", "#!/bin/sh\necho first\n");
  dir.write_file("second/tool", "#!/bin/sh\necho second\n");
  dir.write_file("not-executable/tool", "#!/bin/sh\necho never\n");
  chmod(dir.file("first/tool").c_str(), 0755);
  chmod(dir.file("second/tool").c_str(), 0755);
  // Without execute bits this tool is skipped when a later entry has one. When it is the only
  // match, the error is EACCES rather than ENOENT.
  chmod(dir.file("not-executable/tool").c_str(), 0644);
  const std::string empty = dir.file("empty");
  const std::string first = dir.file("first");
  const std::string second = dir.file("second");
  const std::string blocked = dir.file("not-executable");
  const std::string directory = dir.file("directory");

  struct Case {
    std::string program;
    std::string search_path;
    std::string expected;  // the output, or the error text
    bool ok;
  };
  // Error texts come from the platform so the comparison matches whatever wording the system gives
  // for each errno.
  const std::string not_found = platform::error_text(ENOENT);
  const std::string denied = platform::error_text(EACCES);
  // Entries are tried left to right. Empty entries and directories yield to later ones, and an
  // empty program name is never found.
  const Case cases[] = {
      {"tool", empty + ":" + second + ":" + first, "second\n", true},
      {"tool", first + ":" + second, "first\n", true},
      {"tool", "::" + second, "second\n", true},
      {"tool", directory + ":" + first, "first\n", true},
      {"tool", blocked + ":" + second, "second\n", true},
      {"tool", blocked, denied, false},
      {"tool", empty, not_found, false},
      {"tool", "", not_found, false},
      {"", first, not_found, false},
      // A name with a slash is a path; the search path plays no part.
      {first + "/tool", "", "first\n", true},
      {dir.file("missing/tool"), first, not_found, false},
      {blocked + "/tool", first, denied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " on " + c.search_path);
    Result<Completion> done =
        run(Command{c.program, {}, Stream::null_device(), Stream::capture(), Stream::capture()},
            c.search_path);
    // On a mismatch the message shows whichever of output or error text came back.
    ASSERT_EQ(done.ok(), c.ok) << (done.ok() ? done.value().output : done.error());
    EXPECT_EQ(done.ok() ? done.value().output : done.error(), c.expected);
  }
}

TEST(CommandRun, ChildStartsWithDefaultSignalsAndOnlyItsOwnStreams) {
  // The service ignores SIGPIPE; this test also ignores SIGINT and blocks SIGUSR1 in the
  // spawning thread. None of it may reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_interrupt {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGINT, &ignore, &old_interrupt);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  Result<Completion> done = run(
      Command{VESK_CHILD_REPORT, {}, Stream::null_device(), Stream::capture(), Stream::capture()},
      "");

  // Dispositions and the mask are restored before any assertion, because a failing ASSERT returns
  // early and would otherwise leave this test process ignoring SIGINT and SIGPIPE.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_interrupt, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(done.ok()) << done.error();
  const std::string& report = done.value().output;
  // Empty "blocked" and "ignored" lines mean the child saw none of the parent's signal state. The
  // "fds" line must list only the standard descriptors.
  EXPECT_EQ(report_line(report, "blocked"), "");
  EXPECT_EQ(report_line(report, "ignored"), "");
  EXPECT_EQ(report_line(report, "stdin"), " null");
  EXPECT_EQ(report_line(report, "fds"), testing::standard_descriptors_line());
}

TEST(CommandRun, GivenDescriptorReceivesTheStream) {
  TempDir dir;
  // Output and error both name this one open file, so it holds both lines in the order written.
  // Nothing is captured, so output stays empty.
  platform::FileDescriptor file = platform::open_file(dir.file("out"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file.valid());
  Command command = shell("echo to-output; echo to-error >&2");
  command.output = Stream::descriptor(file.get());
  command.error = Stream::descriptor(file.get());
  Result<Completion> done = run(command, SYSTEM_PATH);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done.value().output, "");
  EXPECT_EQ(dir.read_file("out"), "to-output\nto-error\n");
}

// Each script would sleep 30 seconds, and the limit is one second. The 8-second bound leaves slack
// for the kill and the reap while staying well under the sleep.
TEST(CommandRun, LimitEndsAChildThatKeepsRunning) {
  const char* scripts[] = {
      // still writing when the limit passes
      "echo partial >&2; exec sleep 30",
      // outputs closed, yet not ended
      "echo partial >&2; exec sleep 30 >/dev/null 2>&1",
      // a grandchild keeps the pipes open after the child is killed
      "sleep 5 & echo partial >&2; exec sleep 30",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto started = std::chrono::steady_clock::now();
    // The third argument is the time limit. Text written before the kill must still be returned
    // with the SIGKILL status and timed_out set.
    Result<Completion> done = run(shell(script), SYSTEM_PATH, std::chrono::milliseconds(1000));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_FALSE(done.value().succeeded());
    ASSERT_TRUE(WIFSIGNALED(done.value().wait_status));
    EXPECT_EQ(WTERMSIG(done.value().wait_status), SIGKILL);
    EXPECT_TRUE(done.value().timed_out);
    EXPECT_EQ(done.value().error, "partial\n");
  }
}

// Input cannot be captured. A NUL inside the program or an argument would end the C string passed
// to exec early, so spawn refuses such commands with EINVAL before starting anything.
TEST(CommandSpawn, RefusesWhatTheSystemWouldCutShort) {
  using namespace std::string_literals;
  const Command commands[] = {
      {"true", {}, Stream::capture(), Stream::inherit(), Stream::inherit()},
      {"/bin/true\0x"s, {}, Stream::inherit(), Stream::inherit(), Stream::inherit()},
      {"true", {"-d", "/etc\0/other"s}, Stream::inherit(), Stream::inherit(), Stream::inherit()},
  };
  for (const Command& command : commands) {
    // arguments[1] is the argument holding the embedded NUL in the last case.
    SCOPED_TRACE(command.program + " " + (command.arguments.empty() ? "" : command.arguments[1]));
    Result<Child> child = spawn(command, SYSTEM_PATH);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), platform::error_text(EINVAL));
  }
}

TEST(CommandSpawn, ExitFlagIsSetOnceTheChildIsReaped) {
  Result<Child> child = spawn(shell("exec sleep 30"), SYSTEM_PATH);
  ASSERT_TRUE(child.ok()) << child.error();
  // The flag is shared, so this pointer stays readable after the Child is gone. terminate has
  // already set it by the time it returns.
  std::shared_ptr<const std::atomic<bool>> exited = child.value().exit_flag();
  EXPECT_FALSE(exited->load());
  child.value().terminate();
  EXPECT_TRUE(exited->load());
}

TEST(CommandSpawn, DroppedChildIsKilledAndReaped) {
  std::uint32_t pid = 0;
  {
    Result<Child> child = spawn(shell("exec sleep 30"), SYSTEM_PATH);
    ASSERT_TRUE(child.ok()) << child.error();
    // The pid is copied out before the scope ends; the Child's destructor must kill and reap the
    // sleeper.
    pid = child.value().pid();
  }
  EXPECT_TRUE(testing::process_gone(pid));
}

TEST(CommandSpawn, BackgroundWaiterReapsTheChild) {
  Result<Child> child = spawn(shell("exit 0"), SYSTEM_PATH);
  ASSERT_TRUE(child.ok()) << child.error();
  std::uint32_t pid = child.value().pid();
  std::shared_ptr<const std::atomic<bool>> exited = child.value().exit_flag();
  // Ownership moves to the background waiter. The flag was copied first, and both checks poll
  // because reaping happens on another thread.
  ASSERT_TRUE(wait_in_background(std::move(child).value()).ok());
  EXPECT_TRUE(testing::wait_until([&] { return exited->load(); }));
  EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(pid); }));
}

}  // namespace
}  // namespace vesk_service::process
