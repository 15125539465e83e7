#include "core_manager/core_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/core_sandbox.h"
#include "support/log_capture.h"
#include "support/stand_ins.h"
#include "support/tcp_listener.h"
#include "support/wait.h"

namespace vesk_service::core_manager {
namespace {

using testing::CoreSandbox;
using testing::LogCapture;
using testing::process_gone;
using testing::StandIns;
using testing::wait_until;
using Lines = std::vector<std::string>;

const std::string NOT_FOUND = platform::error_text(ENOENT);

std::string started_line(std::uint32_t pid) {
  return "INFO  vesk_service::core_manager] mihomo started with pid " + std::to_string(pid) +
         " via service";
}

std::string stopped_line(std::uint32_t pid) {
  return "INFO  vesk_service::core_manager] mihomo stopped (pid " + std::to_string(pid) + ")";
}

// Every manager here finds the recording stand-in `pkill` before the real one, so a start never
// signals the machine's other processes.
class CoreManagerTest : public ::testing::Test {
 protected:
  ~CoreManagerTest() override { (void)manager_.stop(); }

  // A payload for a fake core with the configuration directory `config` (created here).
  StartRequest payload(const std::string& config, std::optional<std::string> controller) {
    return StartRequest{sandbox_.bin_path(), sandbox_.config_dir(config),
                        sandbox_.dir().file("core.log"), std::move(controller),
                        platform::PeerCredentials{::geteuid(), ::getegid()}};
  }
  // The same with a controller on a free port, so no test depends on the default port.
  StartRequest payload(const std::string& config) {
    return payload(config, "127.0.0.1:" + std::to_string(testing::free_port()));
  }

  // Starts a fake core that must come up, and returns its pid.
  std::uint32_t start_core(const std::string& config) {
    Result<void> started = manager_.start(payload(config));
    EXPECT_TRUE(started.ok()) << started.error();
    std::optional<std::uint32_t> pid = sandbox_.wait_ready(config);
    EXPECT_TRUE(pid.has_value()) << "the fake core did not come up";
    return pid.value_or(0);
  }

  CoreSandbox sandbox_;
  StandIns stand_ins_{{"pkill"}};
  LogCapture log_;
  CoreManager manager_{stand_ins_.search_path("/usr/bin:/bin")};
};

TEST_F(CoreManagerTest, StartRunsTheCoreWithItsOutputInTheLogFileAndRecordsIt) {
  sandbox_.config_dir("a");
  // The log file is truncated, not appended to.
  sandbox_.dir().write_file("core.log", "output of an earlier core\n");

  StartRequest request = payload("a");
  ASSERT_TRUE(manager_.start(request).ok());
  std::optional<std::uint32_t> pid = sandbox_.wait_ready("a");
  ASSERT_TRUE(pid.has_value());

  CoreStatus status = manager_.status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.pid, pid);
  EXPECT_EQ(sandbox_.args("a"),
            (Lines{request.bin_path, "-d", request.config_dir, "-ext-ctl", *request.controller}));
  std::string output = sandbox_.dir().read_file("core.log");
  EXPECT_NE(output.find("fake core: standard output\n"), std::string::npos) << output;
  EXPECT_NE(output.find("fake core: standard error\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("earlier core"), std::string::npos) << output;
  EXPECT_EQ(stand_ins_.calls(), Lines{"pkill -f mihomo"});
  EXPECT_EQ(log_.lines(), Lines{started_line(*pid)});
}

TEST_F(CoreManagerTest, RestartStopsTheRecordedCoreFirst) {
  std::uint32_t first = start_core("a");
  std::uint32_t second = start_core("b");

  EXPECT_TRUE(wait_until([&] { return process_gone(first); }));
  EXPECT_EQ(manager_.status().pid, second);
  EXPECT_EQ(log_.lines(), (Lines{started_line(first), stopped_line(first), started_line(second)}));
  EXPECT_EQ(stand_ins_.calls(), (Lines{"pkill -f mihomo", "pkill -f mihomo"}));
}

TEST_F(CoreManagerTest, FailedConfigurationTestLeavesTheRecordedCoreRunning) {
  std::uint32_t running = start_core("a");
  testing::TempDir other;
  other.write_file("not-executable", "#!/bin/sh\n");
  chmod(other.file("not-executable").c_str(), 0644);
  struct Case {
    std::string bin_path;         // empty: the fake core
    std::string test_error_text;  // what its configuration test prints before failing
    std::string failure;
  };
  const Case cases[] = {
      {"", "bad config: line 3\n", "Config validation failed: bad config: line 3\n"},
      {"", "", "Config validation failed: "},
      {"", "bad \xFF byte", "Config validation failed: bad \xEF\xBF\xBD byte"},
      {other.file("missing"), "", "Config test execution failed: " + NOT_FOUND},
      {"vesk-test-no-such-program", "", "Config test execution failed: " + NOT_FOUND},
      {other.file("not-executable"), "",
       "Config test execution failed: " + platform::error_text(EACCES)},
      // However much the test prints, the reply keeps only the first 64 KiB of it.
      {"", std::string(1 << 20, 'e'), "Config validation failed: " + std::string(64 * 1024, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    StartRequest request = payload("invalid");
    sandbox_.make_invalid("invalid", c.test_error_text);
    if (!c.bin_path.empty()) request.bin_path = c.bin_path;
    Result<void> started = manager_.start(request);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.failure);
  }
  EXPECT_EQ(manager_.status().pid, running);
  EXPECT_FALSE(process_gone(running));
  EXPECT_EQ(stand_ins_.calls(), Lines{"pkill -f mihomo"});
  EXPECT_EQ(log_.lines(), Lines{started_line(running)});
}

TEST_F(CoreManagerTest, LogFileThatCannotBeCreatedFailsAfterTheOldCoreIsStopped) {
  std::uint32_t old = start_core("a");
  StartRequest request = payload("b");
  request.log_file = sandbox_.dir().file("missing-directory/core.log");
  Result<void> started = manager_.start(request);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Failed to spawn mihomo: " + NOT_FOUND);
  EXPECT_FALSE(manager_.status().running);
  EXPECT_EQ(manager_.status().pid, std::nullopt);
  EXPECT_TRUE(wait_until([&] { return process_gone(old); }));
  EXPECT_EQ(log_.lines(), (Lines{started_line(old), stopped_line(old)}));
}

TEST_F(CoreManagerTest, PathsTheSystemWouldCutShortOrFollowAreRefused) {
  using namespace std::string_literals;
  const std::string invalid = platform::error_text(EINVAL);
  sandbox_.dir().write_file("victim", "precious");
  const std::string link = sandbox_.dir().make_link("core-link.log", sandbox_.dir().file("victim"));
  struct Case {
    const char* name;
    std::function<void(StartRequest&)> change;
    std::string failure;
  };
  const Case cases[] = {
      {"NUL in bin_path", [](StartRequest& p) { p.bin_path += "\0x"s; },
       "Config test execution failed: " + invalid},
      {"NUL in config_dir", [](StartRequest& p) { p.config_dir += "\0/elsewhere"s; },
       "Config test execution failed: " + invalid},
      {"NUL in log_file", [](StartRequest& p) { p.log_file += "\0.txt"s; },
       "Failed to spawn mihomo: " + invalid},
      {"NUL in controller", [](StartRequest& p) { *p.controller += "\0x"s; },
       "Failed to spawn mihomo: " + invalid},
      {"log_file is a symbolic link", [&](StartRequest& p) { p.log_file = link; },
       "Failed to spawn mihomo: " + platform::error_text(ELOOP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRequest request = payload("paths");
    c.change(request);
    Result<void> started = manager_.start(request);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.failure);
    EXPECT_FALSE(manager_.status().running);
  }
  EXPECT_EQ(sandbox_.dir().read_file("victim"), "precious");
}

// The log file is opened without waiting and written only when it is a plain file of one name or
// a character device: a FIFO must neither hold the request loop nor receive the core's output,
// and a second name must not let a client clear a file it cannot name.
TEST_F(CoreManagerTest, LogFileMustBeAFileOfItsOwnOrACharacterDevice) {
  const testing::TempDir& dir = sandbox_.dir();
  dir.write_file("victim", "precious");
  ASSERT_EQ(::link(dir.file("victim").c_str(), dir.file("second-name.log").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("unread.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.file("read.fifo").c_str(), 0600), 0);
  // A reader at the other end: the open alone would then succeed.
  const platform::FileDescriptor reader =
      platform::open_file(dir.file("read.fifo"), O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(reader.valid());
  // A socket file, as a bound socket leaves it.
  const platform::FileDescriptor bound = platform::open_socket(AF_UNIX, SOCK_STREAM);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dir.file("socket.log").c_str());
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string log_file;
    std::string failure;  // empty: the core starts
  };
  const Case cases[] = {
      {dir.file("second-name.log"), "Failed to spawn mihomo: the log file " +
                                        dir.file("second-name.log") +
                                        " has 2 hard links; it must have only one"},
      {dir.file("unread.fifo"), "Failed to spawn mihomo: the log file " + dir.file("unread.fifo") +
                                    " is a FIFO; it must be a regular file or a character device"},
      {dir.file("read.fifo"), "Failed to spawn mihomo: the log file " + dir.file("read.fifo") +
                                  " is a FIFO; it must be a regular file or a character device"},
      {dir.file("socket.log"), "Failed to spawn mihomo: the log file " + dir.file("socket.log") +
                                   " is a socket; it must be a regular file or a character device"},
      {"/dev/null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_file);
    StartRequest request = payload("kinds");
    request.log_file = c.log_file;
    Result<void> started = manager_.start(request);
    if (c.failure.empty()) {
      EXPECT_TRUE(started.ok()) << started.error();
      EXPECT_TRUE(sandbox_.wait_ready("kinds").has_value());
      continue;
    }
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.failure);
  }
  EXPECT_EQ(dir.read_file("victim"), "precious");
  char unread[16];
  EXPECT_LE(::read(reader.get(), unread, sizeof unread), 0) << "nothing reached the FIFO";
}

// Root opens the log file only as far as the requester could: a link planted above it does not
// lead root into a folder the requester cannot write, another user's file is neither written
// nor read by the core, and a new file is the requester's own. For root itself, another user's
// link on the way is refused before anything is made; root's own links are followed.
TEST_F(CoreManagerTest, LogFileIsOpenedWithTheRequestersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting for other users needs root";
  constexpr uid_t OWNER = 4242;
  constexpr uid_t STRANGER = 4343;
  const testing::TempDir area;
  ASSERT_EQ(::chmod(area.path().c_str(), 0755), 0);
  const std::string root_only = area.make_directory("root-only");
  ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
  area.write_file("root-only/core.log", "precious");
  // Another user's folder, with a link into the root-only one where the owner expects a folder.
  const std::string pub = area.make_directory("pub");
  area.make_link("pub/logs", root_only);
  ASSERT_EQ(::lchown((pub + "/logs").c_str(), STRANGER, STRANGER), 0);
  ASSERT_EQ(::chown(pub.c_str(), STRANGER, STRANGER), 0);
  // Another user's file that anyone may write, in a sticky folder of that user's.
  const std::string planted = area.make_directory("planted");
  ASSERT_EQ(::chmod(planted.c_str(), 01777), 0);
  area.write_file("planted/core.log", "planted");
  ASSERT_EQ(::chmod((planted + "/core.log").c_str(), 0666), 0);
  ASSERT_EQ(::chown((planted + "/core.log").c_str(), STRANGER, STRANGER), 0);
  ASSERT_EQ(::chown(planted.c_str(), STRANGER, STRANGER), 0);
  const std::string own = area.make_directory("own");
  ASSERT_EQ(::chown(own.c_str(), OWNER, OWNER), 0);
  const std::string roots_link = area.make_link("roots-link", root_only);

  struct Case {
    const char* name;
    uid_t requester;
    std::string log_file;
    std::string failure;  // empty: the core starts
  };
  const Case cases[] = {
      {"a link above the file into a root-only folder", OWNER, pub + "/logs/core.log",
       "Failed to spawn mihomo: " + platform::error_text(EACCES)},
      {"another user's file", OWNER, planted + "/core.log",
       "Failed to spawn mihomo: the log file " + planted + "/core.log belongs to uid 4343"},
      {"a new file", OWNER, own + "/core.log", ""},
      {"root in a root-only folder", 0, root_only + "/root.log", ""},
      {"root through another user's link", 0, pub + "/logs/core.log",
       "Failed to spawn mihomo: the log file " + pub +
           "/logs/core.log passes through a link of uid 4343"},
      {"root through another user's link to a new file", 0, pub + "/logs/new.log",
       "Failed to spawn mihomo: the log file " + pub +
           "/logs/new.log passes through a link of uid 4343"},
      {"root through root's link", 0, roots_link + "/linked.log", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRequest request = payload("rights");
    request.log_file = c.log_file;
    request.requester = platform::PeerCredentials{c.requester, c.requester};
    Result<void> started = manager_.start(request);
    if (!c.failure.empty()) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(sandbox_.wait_ready("rights").has_value());
    struct stat info {};
    ASSERT_EQ(::stat(c.log_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.requester);
    EXPECT_TRUE(wait_until([&] {
      return ::stat(c.log_file.c_str(), &info) == 0 && info.st_size > 0;
    })) << "the core's output is in the file";
  }
  EXPECT_EQ(area.read_file("root-only/core.log"), "precious");
  EXPECT_FALSE(area.exists("root-only/new.log"));
  EXPECT_EQ(area.read_file("planted/core.log"), "planted");
}

TEST_F(CoreManagerTest, CoreIgnoringTheInterruptIsKilled) {
  sandbox_.config_dir("stubborn");
  sandbox_.ignore_sigint("stubborn");
  std::uint32_t pid = start_core("stubborn");
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager_.stop().ok());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1900));
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
  EXPECT_EQ(log_.lines(), (Lines{started_line(pid),
                                 "WARN  vesk_service::process] Process " + std::to_string(pid) +
                                     " did not exit after SIGINT, sending SIGKILL",
                                 stopped_line(pid)}));
}

TEST_F(CoreManagerTest, StopRecordsNothingTwice) {
  std::uint32_t pid = start_core("a");
  ASSERT_TRUE(manager_.stop().ok());
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
  EXPECT_FALSE(manager_.status().running);
  EXPECT_EQ(manager_.status().pid, std::nullopt);
  // Nothing recorded: no command runs and nothing is logged.
  ASSERT_TRUE(manager_.stop().ok());
  EXPECT_EQ(log_.lines(), (Lines{started_line(pid), stopped_line(pid)}));
}

TEST_F(CoreManagerTest, ExitedCoreIsNotSignalledYetStaysRecordedUntilStopped) {
  // Stand-ins for every command: a `kill` or `ps` run here would be recorded, and the stand-in
  // `ps` lists any pid, so without the exit flag the stop would end in a SIGKILL.
  StandIns all({"pkill", "kill", "ps"});
  CoreManager manager(all.search_path(""));
  sandbox_.config_dir("brief");
  sandbox_.exit_at_once("brief");
  ASSERT_TRUE(manager.start(payload("brief")).ok());
  std::optional<std::uint32_t> pid = sandbox_.wait_ready("brief");
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(wait_until([&] { return process_gone(*pid); }));

  CoreStatus status = manager.status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.pid, pid);
  ASSERT_TRUE(manager.stop().ok());
  EXPECT_EQ(all.calls(), Lines{"pkill -f mihomo"});
  EXPECT_EQ(log_.lines(), (Lines{started_line(*pid), stopped_line(*pid)}));
}

TEST_F(CoreManagerTest, StopReportsACommandThatCannotRun) {
  struct Case {
    const char* missing;
    bool interrupted;  // whether the real `kill -2` still went out
  };
  const Case cases[] = {{"kill", false}, {"ps", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    StandIns commands({"pkill"});
    if (std::string(c.missing) != "kill") commands.link("kill", "/usr/bin/kill");
    CoreManager manager(commands.search_path(""));
    std::string config = std::string("without-") + c.missing;
    ASSERT_TRUE(manager.start(payload(config)).ok());
    std::optional<std::uint32_t> pid = sandbox_.wait_ready(config);
    ASSERT_TRUE(pid.has_value());

    Result<void> stopped = manager.stop();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(),
              "Failed to kill mihomo (pid " + std::to_string(*pid) + "): " + NOT_FOUND);
    EXPECT_FALSE(manager.status().running);
    if (c.interrupted) {
      EXPECT_TRUE(wait_until([&] { return process_gone(*pid); }));
    } else {
      EXPECT_FALSE(process_gone(*pid));
      kill(static_cast<pid_t>(*pid), SIGKILL);  // still a child of this test: safe to signal
      EXPECT_TRUE(wait_until([&] { return process_gone(*pid); }));
    }
    EXPECT_TRUE(manager.stop().ok());
  }
}

TEST_F(CoreManagerTest, ControllerReachesTheCoreAsSentAndIsProbedWithoutPrefix) {
  testing::TcpListener listener;  // an old core that keeps its controller port
  const std::string port = std::to_string(listener.port());
  struct Case {
    std::optional<std::string> controller;
    std::string core_gets;
    int probes;  // counted at the listener
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:9090", 0},
      {" \t", "127.0.0.1:9090", 0},
      {" http://127.0.0.1:" + port + "/ ", "http://127.0.0.1:" + port + "/", 20},
      {"https://http://127.0.0.1:" + port, "https://http://127.0.0.1:" + port, 0},
      {"127.0.0.1", "127.0.0.1", 0},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core_gets);
    std::string config = "row" + std::to_string(row++);
    ASSERT_TRUE(manager_.start(payload(config, c.controller)).ok());
    ASSERT_TRUE(sandbox_.wait_ready(config).has_value());
    Lines args = sandbox_.args(config);
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[3], "-ext-ctl");
    EXPECT_EQ(args[4], c.core_gets);
    EXPECT_EQ(listener.accept_waiting(), c.probes);
  }
}

}  // namespace
}  // namespace vesk_service::core_manager
