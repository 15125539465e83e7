// The built service binary on a private socket path: start-up, logging, and the socket loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "protocol/socket.h"
#include "support/framing.h"
#include "support/service_process.h"
#include "support/signing.h"

namespace vesk_service::testing {
namespace {

// Each test starts the built binary in a fixture or starts it directly with chosen environment
// variables, then checks both its log lines and how it behaves on its socket. Log lines are
// counted from a start of exactly two: the banner and the listening line.
const std::string BINARY = VESK_SERVICE_BINARY;
const std::string BANNER = "INFO  vesk_service] vesk-service 1.3.39 starting (unix direct)";

// The listening line names the socket path, so the expected line is built for each service.
std::string listening(const ServiceProcess& service) {
  return "INFO  vesk_service::ipc_server] IPC server listening on " + service.socket_path();
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.wait_for_log("IPC server listening on")); }
  ServiceProcess service{BINARY};
};

TEST_F(Service, StartsWithBannerThenListeningLine) {
  EXPECT_EQ(service.log_lines(), (std::vector<std::string>{BANNER, listening(service)}));
  struct stat info {};
  ASSERT_EQ(stat(service.socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Read and write for everyone: any local user can connect to the socket.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(Service, ReadFailuresAreLoggedWithoutReply) {
  struct Case {
    std::string wire;
    std::string line;
  };
  // The first three are short reads, where the connection ends before the bytes the read needed;
  // the last two announce lengths the service refuses before reading any body.
  const Case cases[] = {
      {"", "WARN  vesk_service::ipc_server] IPC error: Read frame: failed to fill whole buffer"},
      {std::string("\x00\x00", 2),
       "WARN  vesk_service::ipc_server] IPC error: Read frame: failed to fill whole buffer"},
      {std::string("\x00\x00\x00\x10", 4) + "short",
       "WARN  vesk_service::ipc_server] IPC error: Read frame: failed to fill whole buffer"},
      {std::string("\x00\xA0\x00\x01", 4),
       "WARN  vesk_service::ipc_server] IPC error: Read frame: frame too large"},
      {std::string("\xff\xff\xff\xff", 4) + "x",
       "WARN  vesk_service::ipc_server] IPC error: Read frame: frame too large"},
  };
  // Banner and listening line; each case adds exactly one warning.
  size_t expected_lines = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(send_and_read(service.socket_path(), c.wire), "");
    ++expected_lines;
    // The log line may follow the closed connection by a moment, so the test waits for the count
    // before reading the last line.
    ASSERT_TRUE(service.wait_for_lines(expected_lines));
    EXPECT_EQ(service.log_lines().back(), c.line);
  }
  EXPECT_TRUE(service.running());
}

TEST_F(Service, SilentClientIsDroppedAtItsDeadlineWhileTheNextIsServedAtOnce) {
  // A connection that never sends anything; the next client must still be served within five
  // seconds, so a silent client does not block the loop.
  const platform::FileDescriptor silent = connect_unix(service.socket_path());
  ASSERT_TRUE(silent.valid());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send_and_read(service.socket_path(), std::string("\x00\xA0\x00\x01", 4)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The fourth line is the silent client's read timing out, which is reported as EAGAIN.
  ASSERT_TRUE(service.wait_for_lines(4, std::chrono::seconds(30)));
  std::vector<std::string> lines = service.log_lines();
  EXPECT_EQ(lines[2], "WARN  vesk_service::ipc_server] IPC error: Read frame: frame too large");
  EXPECT_EQ(lines[3], "WARN  vesk_service::ipc_server] IPC error: Read frame: " +
                          platform::error_text(EAGAIN));
  auto waited = std::chrono::steady_clock::now() - started;
  // Bounds the silent client's deadline from both sides without pinning it to an exact value.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(25));
}

TEST(ServiceStartup, StaleFileAtSocketPathIsReplaced) {
  TempDir dir;
  std::string path = dir.file("stale.sock");
  // A regular file at the path is removed, and the warning names its owner's uid.
  dir.write_file("stale.sock", "left over");
  ServiceProcess service(BINARY, {}, {{"VESK_SERVICE_SOCKET", path}});
  ASSERT_TRUE(service.wait_for_log("IPC server listening on " + path));
  EXPECT_EQ(service.log_lines()[1], "WARN  vesk_service::ipc_server] IPC socket path " + path +
                                        " was held by a file of uid " +
                                        std::to_string(::geteuid()) + "; removed");
  // An empty send shows that a listening socket now stands at the path.
  EXPECT_EQ(send_and_read(path, ""), "");
  EXPECT_TRUE(service.wait_for_log("IPC error: Read frame: failed to fill whole buffer"));
}

TEST(ServiceStartup, StaleSocketAtSocketPathIsReplaced) {
  TempDir dir;
  std::string path = dir.file("stale.sock");
  {
    // Bound and closed without listening: the file a killed service leaves behind.
    platform::FileDescriptor left = platform::open_socket(AF_UNIX, SOCK_STREAM);
    Result<sockaddr_un> address = protocol::socket_address(path);
    ASSERT_TRUE(address.ok());
    // The descriptor closes when the scope ends, leaving a socket file that nothing listens on.
    ASSERT_EQ(bind(left.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                   sizeof address.value()),
              0);
  }
  ServiceProcess service(BINARY, {}, {{"VESK_SERVICE_SOCKET", path}});
  ASSERT_TRUE(service.wait_for_log("IPC server listening on " + path));
  EXPECT_EQ(send_and_read(path, ""), "");
}

// A running instance is known by its lock, not by its socket: a second service with the same
// socket and lock folder stops, and the first keeps the path.
TEST(ServiceStartup, ARunningInstanceIsKeptAndTheSecondServiceAborts) {
  ServiceProcess first(BINARY, {}, {{"VESK_SERVICE_SECRET", TEST_SECRET}});
  ASSERT_TRUE(first.wait_for_log("IPC server listening on"));
  // Given "--help" as well, which still runs the service; it fails at the bind because the first
  // instance holds the lock.
  ServiceProcess second(BINARY, {"--help"},
                        {{"VESK_SERVICE_SOCKET", first.socket_path()},
                         {"VESK_SERVICE_LOCK_DIR", first.dir().path()}});
  std::optional<int> status = second.wait_exit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
  // Nothing after the banner but the fatal line: the second service never logs a listening line.
  EXPECT_EQ(second.log_lines(),
            (std::vector<std::string>{BANNER, "fatal error: Failed to bind IPC socket: " +
                                                  platform::error_text(EADDRINUSE)}));
  // The first service still owns the path and answers on it.
  std::string reply =
      send_and_read(first.socket_path(), frame(signed_request("k1", now_seconds(), "GetStatus")));
  EXPECT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
}

// Whatever stands at the path is not a running instance without the lock: a folder is moved
// aside, with what it holds, and the service listens in its place.
TEST(ServiceStartup, AFolderAtTheSocketPathIsMovedAside) {
  TempDir dir;
  const std::string path = dir.make_directory("taken");
  dir.write_file("taken/kept", "untouched");
  ServiceProcess service(BINARY, {}, {{"VESK_SERVICE_SOCKET", path}});
  ASSERT_TRUE(service.wait_for_log("IPC server listening on " + path));
  const std::string moved = "WARN  vesk_service::ipc_server] IPC socket path " + path +
                            " was held by a folder of uid " + std::to_string(::geteuid()) +
                            "; moved aside to ";
  const std::vector<std::string> lines = service.log_lines();
  // Banner, moved-aside warning and listening line.
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[1].rfind(moved, 0), 0u) << lines[1];
  const std::string aside = lines[1].substr(moved.size());
  // The folder is renamed within the same parent, under a name beginning ".vesk-".
  EXPECT_EQ(aside.rfind(dir.path() + "/.vesk-", 0), 0u) << aside;
  // read_file takes a path relative to dir, so the dir prefix and its slash are removed first.
  EXPECT_EQ(dir.read_file(aside.substr(dir.path().size() + 1) + "/kept"), "untouched");
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  std::string reply = send_and_read(path, frame(signed_request("f1", now_seconds(), "GetStatus")));
  EXPECT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
}

// A lock folder that another user could change could have its lock removed, and a second
// instance started beside the first: the service does not start, and the path is left alone.
TEST(ServiceStartup, ALockFolderOthersCanWriteIsRefused) {
  TempDir dir;
  const std::string locks = dir.make_directory("locks");
  // Other users can write to the lock folder, which the service must refuse.
  ASSERT_EQ(::chmod(locks.c_str(), 0777), 0);
  dir.write_file("service.sock", "left alone");
  ServiceProcess service(
      BINARY, {},
      {{"VESK_SERVICE_SOCKET", dir.file("service.sock")}, {"VESK_SERVICE_LOCK_DIR", locks}});
  std::optional<int> status = service.wait_exit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
  EXPECT_EQ(service.log_lines(),
            (std::vector<std::string>{BANNER,
                                      "fatal error: Failed to bind IPC socket: the lock "
                                      "folder " +
                                          locks + " is writable by others"}));
  // The file at the socket path is left as it was: the refusal comes before anything at the path
  // is touched.
  EXPECT_EQ(dir.read_file("service.sock"), "left alone");
}

TEST(ServiceStartup, ArgumentsOtherThanTheTwoModeWordsRunTheService) {
  // The mode words are matched exactly, so a different case, a trailing space or an unrelated flag
  // still runs the service.
  for (const char* word : {"Install", "install ", "--help"}) {
    SCOPED_TRACE(word);
    ServiceProcess service(BINARY, {word});
    EXPECT_TRUE(service.wait_for_log("IPC server listening on"));
  }
}

TEST(ServiceLogging, FilterAndStyleFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool banner;
    bool warn;
    bool color;
  };
  // The banner is logged at info level by vesk_service and the read warning by
  // vesk_service::ipc_server, so each filter shows or hides each of them; colour is detected by an
  // escape sequence.
  const Case cases[] = {
      {{{"VESK_LOG", "warn"}}, false, true, false},
      {{{"VESK_LOG", ""}}, false, false, false},
      {{{"VESK_LOG", "error,vesk_service=info"}}, true, true, false},
      {{{"VESK_LOG", "info,vesk_service::ipc_server=error"}}, true, false, false},
      {{{"VESK_LOG_STYLE", "always"}}, true, true, true},
      {{{"VESK_LOG_STYLE", "auto"}, {"TERM", "xterm"}, {"CI", "1"}}, true, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    ServiceProcess service(BINARY, {}, c.env);
    // The reply stream ends only after the service has logged the failed read.
    std::string reply = "<no connection>";
    // Until the socket exists, send_and_read reports that it could not connect; up to 2000 tries 5
    // ms apart allow about ten seconds, since with some filters no line is logged that could be
    // waited for.
    for (int attempt = 0; attempt < 2000 && reply == "<no connection>"; ++attempt) {
      reply = send_and_read(service.socket_path(), "");
      if (reply == "<no connection>") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An empty reply means the connection was made and closed, so the failed read has already been
    // logged.
    ASSERT_EQ(reply, "");
    std::string raw = service.raw_log();
    EXPECT_EQ(raw.find("starting (unix direct)") != std::string::npos, c.banner) << raw;
    EXPECT_EQ(raw.find("IPC error: Read frame") != std::string::npos, c.warn) << raw;
    EXPECT_EQ(raw.find("\x1b[") != std::string::npos, c.color) << raw;
  }
}

}  // namespace
}  // namespace vesk_service::testing
