// What the built service tells the service manager that runs it: each log line's priority when
// standard error is the journal's stream, and that it is ready once its socket listens.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/framing.h"
#include "support/linux_only.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace vesk_service::testing {
namespace {

// The service binary under test, given to the build as a macro.
const std::string BINARY = VESK_SERVICE_BINARY;

// Starts the service with JOURNAL_STREAM naming its own standard error when `matching`, and
// another file otherwise.
std::unique_ptr<ServiceProcess> service_with_journal(bool matching,
                                                     std::map<std::string, std::string> env = {}) {
  // The shell expands the stat call to the device and inode of its own standard error, which exec
  // hands on unchanged to the service; "1:1" is a value that stands for some other file.
  const std::string stream = matching ? "$(stat -L -c %d:%i /dev/stderr)" : "1:1";
  // The binary is passed as $0, so the script runs the service by exec, and the service's standard
  // error is the one the shell measured.
  return std::make_unique<ServiceProcess>(
      "/bin/sh",
      std::vector<std::string>{"-c", "JOURNAL_STREAM=" + stream + " exec \"$0\"", BINARY}, env);
}

TEST(Journal, LinesCarryTheirPriorityOnlyOnTheJournalsStream) {
  if (auto reason = linux_only("stat -c to name standard error's device and inode")) {
    GTEST_SKIP() << *reason;
  }
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "the journal's stream" : "another stream");
    const std::unique_ptr<ServiceProcess> service = service_with_journal(matching);
    ASSERT_TRUE(service->wait_for_log("IPC server listening on"));
    // An empty request closes the connection before a frame is read, which makes the service log a
    // warning and gives the check below a warning line.
    EXPECT_EQ(send_and_read(service->socket_path(), ""), "");
    // Waits for three log lines so that the warning from the empty request is already in raw_log.
    ASSERT_TRUE(service->wait_for_lines(3));
    const std::string prefix_info = matching ? "<6>" : "";
    const std::string prefix_warn = matching ? "<4>" : "";
    const std::string log = service->raw_log();
    // The first line must begin with the info prefix, and the next two checks find a later info
    // line and a warning line, each with its prefix.
    EXPECT_EQ(log.rfind(prefix_info + "[", 0), 0u) << log;
    EXPECT_NE(log.find("\n" + prefix_info + "["), std::string::npos) << log;
    EXPECT_NE(log.find("\n" + prefix_warn + "["), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  vesk_service::ipc_server] IPC error: Read frame: failed to fill "
                       "whole buffer\n"),
              std::string::npos)
        << log;
    if (!matching) {
      // Off the journal's stream no line carries any priority prefix at all.
      EXPECT_EQ(log.find('<'), std::string::npos) << log;
    }
  }
}

// Why a service will not start is an error to the journal, so that a look at warnings shows it.
TEST(Journal, StartUpRefusalsAreErrors) {
  if (auto reason = linux_only("stat -c to name standard error's device and inode")) {
    GTEST_SKIP() << *reason;
  }
  const std::unique_ptr<ServiceProcess> service =
      service_with_journal(true, {{"VESK_SERVICE_SECRET", "short"}});
  std::optional<int> status = service->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(service->raw_log(),
            "<3>vesk-service: VESK_SERVICE_SECRET must be exactly 28 characters long (it has 5)\n");
}

// A datagram socket of the test's own, standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    socket_ = platform::open_socket(AF_UNIX, SOCK_DGRAM);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // A leading '@' marks an abstract name: its first byte becomes NUL in the address.
    if (name_.front() == '@') address.sun_path[0] = '\0';
    // An abstract name's length counts only its bytes, while a path adds one for its terminating
    // NUL; "@abc" gives offsetof plus 4, and "/t/n" gives offsetof plus 5.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() +
                                               (name_.front() == '@' ? 0 : 1));
    bound_ = ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next datagram, or "<none>" when none comes within 20 seconds.
  std::string receive() const {
    pollfd ready{socket_.get(), POLLIN, 0};
    // poll returns 1 only when a datagram is ready within the 20000 ms.
    if (::poll(&ready, 1, 20000) != 1) return "<none>";
    char buffer[256];
    const ssize_t count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    return count < 0 ? "<none>" : std::string(buffer, static_cast<std::size_t>(count));
  }

 private:
  std::string name_;
  platform::FileDescriptor socket_;
  bool bound_ = false;
};

TEST(Readiness, IsSentOnceTheSocketListens) {
  const TempDir dir;
  struct Case {
    const char* name;
    std::string socket;
    bool linux_only;
  };
  const Case cases[] = {
      {"a path", dir.file("notify"), false},
      {"an abstract name", "@vesk-test-notify-" + std::to_string(::getpid()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.linux_only) {
      if (auto reason = linux_only("abstract socket names")) {
        // Skips only this case, with a printed note, so the path case still runs and counts.
        std::cout << "skipped: " << c.name << ": " << *reason << "\n";
        continue;
      }
    }
    const NotifySocket manager(c.socket);
    ASSERT_TRUE(manager.bound());
    // The service gets the name as the test wrote it, '@' included.
    ServiceProcess service(BINARY, {}, {{"NOTIFY_SOCKET", manager.name()}});
    EXPECT_EQ(manager.receive(), "READY=1");
    // Ready means served: the socket already listens when the notice arrives.
    EXPECT_TRUE(connect_unix(service.socket_path()).valid());
    EXPECT_TRUE(service.wait_for_log("IPC server listening on"));
    EXPECT_EQ(service.raw_log().find("Readiness not sent"), std::string::npos) << service.raw_log();
  }
}

TEST(Readiness, ANoticeThatCannotBeSentIsLoggedAndTheServiceGoesOn) {
  const TempDir dir;
  // Nothing is bound at this path, so sending the notice fails with ENOENT.
  ServiceProcess service(BINARY, {}, {{"NOTIFY_SOCKET", dir.file("nobody")}});
  ASSERT_TRUE(service.wait_for_log("Readiness not sent"));
  // The warning about the lost notice is the third line of the log.
  EXPECT_EQ(service.log_lines()[2],
            "WARN  vesk_service::ipc_server] Readiness not sent to the service manager at " +
                dir.file("nobody") + ": " + platform::error_text(ENOENT));
  // The empty request still gets its empty reply, so the socket is served despite the failed
  // notice.
  EXPECT_EQ(send_and_read(service.socket_path(), ""), "");
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace vesk_service::testing
