// Who the built service lets in. With its secret in a file, only root and the file's owner can
// sign, so only they are served: anyone else's connection is closed unread, with a warn line at
// most once a second. With the secret from the environment there is no owner and anyone may
// connect. Clients of other users are forked children that drop to that user.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/framing.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/trusted_dir.h"

namespace vesk_service::testing {
namespace {

const std::string BINARY = VESK_SERVICE_BINARY;
constexpr uid_t OWNER = 4242;
constexpr uid_t STRANGER = 4343;

std::string refused_line(uid_t user) {
  return "WARN  vesk_service::ipc_server] IPC connection refused: uid " + std::to_string(user) +
         " may not use this service";
}

// Sends `request` as `user` from a forked child and returns what came back before the
// connection closed.
std::string request_as(uid_t user, const std::string& socket_path, const std::string& request) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "<no pipe>";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    const std::string reply = send_and_read(socket_path, request);
    (void)!::write(pipe_ends[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string reply;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return reply;
}

std::string status_request() { return frame(signed_request("door", now_seconds(), "GetStatus")); }

bool served(const std::string& reply) {
  return reply.find("\"success\":true") != std::string::npos;
}

class Door : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dir_.made()) GTEST_SKIP() << dir_.reason();
  }

  // A service whose secret is in a file that OWNER owns, on a socket others can reach.
  std::unique_ptr<ServiceProcess> start_owned_service() {
    const std::string secret = dir_.write_secret("shared-secret", TEST_SECRET, OWNER);
    auto service = std::make_unique<ServiceProcess>(
        BINARY, std::vector<std::string>{},
        std::map<std::string, std::string>{{"VESK_SERVICE_SECRET", UNSET},
                                           {"VESK_SERVICE_SECRET_FILE", secret}});
    ::chmod(service->dir().path().c_str(), 0755);
    return service;
  }

  TrustedDir dir_;
};

TEST_F(Door, OnlyRootAndTheSecretFilesOwnerAreServed) {
  std::unique_ptr<ServiceProcess> service = start_owned_service();
  ASSERT_TRUE(service->wait_for_log("IPC server listening on"));
  struct Case {
    const char* name;
    uid_t user;
    bool served;
  };
  const Case cases[] = {
      {"root", 0, true},
      {"the secret file's owner", OWNER, true},
      {"another user", STRANGER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = request_as(c.user, service->socket_path(), status_request());
    EXPECT_EQ(served(reply), c.served) << reply;
    if (!c.served) {
      EXPECT_EQ(reply, "");
      ASSERT_TRUE(service->wait_for_log("IPC connection refused"));
      EXPECT_EQ(service->log_lines().back(), refused_line(c.user));
    }
  }
}

TEST_F(Door, RefusalsAreLoggedAtMostOnceASecond) {
  std::unique_ptr<ServiceProcess> service = start_owned_service();
  ASSERT_TRUE(service->wait_for_log("IPC server listening on"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(request_as(STRANGER, service->socket_path(), ""), "");
  // The window of the first line must have passed for the next one to be written.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(request_as(STRANGER, service->socket_path(), ""), "");
  ASSERT_TRUE(service->wait_for_log("more not logged"));
  std::vector<std::string> refusals;
  for (const std::string& line : service->log_lines()) {
    if (line.find("IPC connection refused") != std::string::npos) refusals.push_back(line);
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{refused_line(STRANGER),
                                                refused_line(STRANGER) + " (4 more not logged)"}));
}

// A folder above the secret that others can change could have had the secret swapped: the
// service does not start, and the client says the same.
TEST_F(Door, ASecretInAFolderOthersCanChangeIsRefused) {
  const std::string secret = dir_.write_secret("shared-secret", TEST_SECRET, OWNER);
  ::chmod(dir_.path().c_str(), 0777);
  const std::string refusal = "the shared secret file " + secret +
                              " cannot be trusted: " + dir_.path() + " is writable by others";
  ServiceProcess service(BINARY, {},
                         {{"VESK_SERVICE_SECRET", UNSET}, {"VESK_SERVICE_SECRET_FILE", secret}});
  std::optional<int> status = service.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(service.raw_log(), "vesk-service: " + refusal + "\n");

  const ProgramOutcome client =
      run_program(VESK_CTL_BINARY, {"--socket", service.socket_path(), "status"},
                  {{"VESK_SERVICE_SECRET_FILE", secret}});
  EXPECT_EQ(client.exit_code, 2);
  EXPECT_EQ(client.err.rfind("vesk-ctl: " + refusal, 0), 0u) << client.err;
}

TEST_F(Door, WithoutASecretFileAnyoneMayConnect) {
  ServiceProcess service(BINARY);
  ::chmod(service.dir().path().c_str(), 0755);
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  const std::string reply = request_as(STRANGER, service.socket_path(), status_request());
  EXPECT_TRUE(served(reply)) << reply;
}

}  // namespace
}  // namespace vesk_service::testing
