// Who reaches the built service. With its secret in a file, only root and the file's owner can
// sign, so the socket file is theirs alone: anyone else's connect() fails before it enters the
// queue. The path is taken back from another user's listener, and a client sends nothing to a
// server that is neither root nor its own user. With the secret from the environment there is
// no owner and anyone may connect. Other users are forked children that drop to that user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/socket.h"
#include "support/as_user.h"
#include "support/framing.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/trusted_dir.h"

namespace vesk_service::testing {
namespace {

const std::string BINARY = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;
constexpr uid_t OWNER = 4242;
constexpr uid_t STRANGER = 4343;
constexpr const char* SETPRIV = "/usr/bin/setpriv";

std::string status_request() { return frame(signed_request("door", now_seconds(), "GetStatus")); }

bool served(const std::string& reply) {
  return reply.find("\"success\":true") != std::string::npos;
}

std::string request_as(uid_t user, const std::string& path) {
  return as_user(user, [&] { return send_and_read(path, status_request()); });
}

// setpriv's arguments that run a program as `user`, its group the same number, no other groups;
// `extra` adds further options (capabilities).
std::vector<std::string> as(uid_t user, std::vector<std::string> program,
                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(user),
                                   "--regid=" + std::to_string(user), "--clear-groups"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--");
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

class Door : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dir_.made()) GTEST_SKIP() << dir_.reason();
    // A folder where any user may put a socket, as in /tmp.
    ASSERT_EQ(::chmod(shared_.path().c_str(), 01777), 0);
  }

  // A service whose secret is in a file that OWNER owns.
  std::unique_ptr<ServiceProcess> start_owned_service(std::map<std::string, std::string> env = {}) {
    env.emplace("VESK_SERVICE_SECRET", UNSET);
    env.emplace("VESK_SERVICE_SECRET_FILE", secret());
    env.emplace("VESK_SERVICE_SOCKET", socket_path());
    return std::make_unique<ServiceProcess>(BINARY, std::vector<std::string>{}, env);
  }

  std::string secret() const {
    if (secret_.empty()) secret_ = dir_.write_secret("shared-secret", TEST_SECRET, OWNER);
    return secret_;
  }
  std::string socket_path() const { return shared_.file("service.sock"); }

  TrustedDir dir_;
  TempDir shared_;
  mutable std::string secret_;
};

TEST_F(Door, TheSocketFileLetsInOnlyRootAndTheOwner) {
  std::unique_ptr<ServiceProcess> service = start_owned_service();
  ASSERT_TRUE(service->wait_for_log("IPC server listening on"));
  struct stat info {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, OWNER);

  EXPECT_TRUE(served(request_as(0, socket_path())));
  EXPECT_TRUE(served(request_as(OWNER, socket_path())));
  // Another user never gets into the queue, so the service has nothing to refuse or log.
  EXPECT_EQ(as_user(STRANGER, [&] { return try_connect(socket_path()); }),
            platform::error_text(EACCES));
  EXPECT_EQ(service->raw_log().find("refused"), std::string::npos) << service->raw_log();
}

TEST_F(Door, WithoutASecretFileAnyoneMayConnect) {
  ServiceProcess service(BINARY, {}, {{"VESK_SERVICE_SOCKET", socket_path()}});
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  struct stat info {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_TRUE(served(request_as(STRANGER, socket_path())));
}

// A folder above the secret that others can change could have had the secret swapped: the
// service does not start, and the client says the same.
TEST_F(Door, ASecretInAFolderOthersCanChangeIsRefused) {
  const std::string file = secret();
  ::chmod(dir_.path().c_str(), 0777);
  const std::string refusal = "the shared secret file " + file +
                              " cannot be trusted: " + dir_.path() + " is writable by others";
  std::unique_ptr<ServiceProcess> service = start_owned_service();
  std::optional<int> status = service->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(service->raw_log(), "vesk-service: " + refusal + "\n");

  const ProgramOutcome client =
      run_program(CTL, {"--socket", socket_path(), "status"}, {{"VESK_SERVICE_SECRET_FILE", file}});
  EXPECT_EQ(client.exit_code, 2);
  EXPECT_EQ(client.err.rfind("vesk-ctl: " + refusal, 0), 0u) << client.err;
}

// Whoever listened at the path first, with a free queue or a full one, loses it at once: the
// owner is served by the service, and the impostor never sees a byte.
TEST_F(Door, AnotherUsersListenerIsTakenOver) {
  for (const bool full_queue : {false, true}) {
    SCOPED_TRACE(full_queue ? "full queue" : "free queue");
    ::unlink(socket_path().c_str());  // the last round's service left its socket
    ForeignListener impostor(STRANGER, socket_path(), full_queue);
    ASSERT_TRUE(impostor.listening());
    std::unique_ptr<ServiceProcess> service = start_owned_service();
    ASSERT_TRUE(service->wait_for_log("IPC server listening on"));
    EXPECT_NE(service->raw_log().find("WARN  vesk_service::ipc_server] IPC socket " +
                                      socket_path() + " was held by uid 4343; removed\n"),
              std::string::npos)
        << service->raw_log();
    EXPECT_TRUE(served(request_as(OWNER, socket_path())));
    EXPECT_EQ(impostor.finish(), 0u);
  }
}

TEST_F(Door, WhatIsLeftAtThePathIsTakenAndARunningServiceIsKept) {
  // Another user's socket that nothing answers: named in the log and replaced.
  ASSERT_EQ(as_user(STRANGER,
                    [&] {
                      Result<sockaddr_un> address = protocol::socket_address(socket_path());
                      const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
                      return ::bind(left, reinterpret_cast<const sockaddr*>(&address.value()),
                                    sizeof address.value()) == 0
                                 ? "bound"
                                 : "not bound";
                    }),
            "bound");
  std::unique_ptr<ServiceProcess> first = start_owned_service();
  ASSERT_TRUE(first->wait_for_log("IPC server listening on"));
  EXPECT_NE(first->raw_log().find("INFO  vesk_service::ipc_server] IPC socket " + socket_path() +
                                  " was left by uid 4343; removed\n"),
            std::string::npos)
      << first->raw_log();

  // The running service's socket, now the owner's, is kept: a second service stops.
  std::unique_ptr<ServiceProcess> second = start_owned_service();
  std::optional<int> status = second->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
  EXPECT_NE(second->raw_log().find("fatal error: Failed to bind IPC socket: " +
                                   platform::error_text(EADDRINUSE)),
            std::string::npos)
      << second->raw_log();
  EXPECT_TRUE(served(request_as(OWNER, socket_path())));
}

TEST_F(Door, TheClientSendsNothingToAnotherUsersListener) {
  ForeignListener impostor(STRANGER, socket_path(), false);
  ASSERT_TRUE(impostor.listening());
  const ProgramOutcome client = run_program(CTL, {"--socket", socket_path(), "status"},
                                            {{"VESK_SERVICE_SECRET", TEST_SECRET}});
  EXPECT_EQ(client.exit_code, 2);
  EXPECT_EQ(client.err, "vesk-ctl: " + socket_path() +
                            " is served by uid 4343, not by root; nothing was sent\n");
  EXPECT_EQ(impostor.finish(), 0u);
}

TEST_F(Door, AThirdUsersClientIsToldWhyItIsShutOut) {
  if (::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  std::unique_ptr<ServiceProcess> service = start_owned_service();
  ASSERT_TRUE(service->wait_for_log("IPC server listening on"));
  const std::map<std::string, std::string> env = {{"VESK_SERVICE_SECRET", TEST_SECRET}};
  const std::vector<std::string> status = {CTL, "--socket", socket_path(), "status"};

  const ProgramOutcome stranger = run_program(SETPRIV, as(STRANGER, status), env);
  EXPECT_EQ(stranger.exit_code, 2);
  EXPECT_EQ(stranger.err, "vesk-ctl: " + socket_path() +
                              " serves only root and the secret file's owner; you are uid 4343\n");
  const ProgramOutcome owner = run_program(SETPRIV, as(OWNER, status), env);
  EXPECT_EQ(owner.exit_code, 0) << owner.err;
}

// A service that is not root cannot give its socket to anyone else, so it serves only when it
// is the secret file's owner; one that could read another user's file (with the right to read
// any file) stops at start instead.
TEST_F(Door, AServiceThatIsNotRootMustOwnTheSecretFile) {
  if (::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  ServiceProcess other(
      SETPRIV, as(STRANGER, {BINARY}, {"--inh-caps=+dac_override", "--ambient-caps=+dac_override"}),
      {{"VESK_SERVICE_SECRET", UNSET},
       {"VESK_SERVICE_SECRET_FILE", secret()},
       {"VESK_SERVICE_SOCKET", socket_path()}});
  std::optional<int> status = other.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(other.raw_log(), "vesk-service: the shared secret file " + secret() +
                                 " belongs to uid 4242, but the service runs as uid 4343; run "
                                 "it as root or as that user\n");

  ServiceProcess owner(SETPRIV, as(OWNER, {BINARY}),
                       {{"VESK_SERVICE_SECRET", UNSET},
                        {"VESK_SERVICE_SECRET_FILE", secret()},
                        {"VESK_SERVICE_SOCKET", socket_path()}});
  ASSERT_TRUE(owner.wait_for_log("IPC server listening on")) << owner.raw_log();
  EXPECT_TRUE(served(request_as(OWNER, socket_path())));
}

}  // namespace
}  // namespace vesk_service::testing
