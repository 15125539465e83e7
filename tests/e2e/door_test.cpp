// Who reaches the built service. With its secret in a file, only root and the file's owner can
// sign, so the socket file is theirs alone: anyone else's connect() fails before it enters the
// queue. The path is taken back from whatever another user put there, and a client sends nothing
// to a server that is neither root nor its own user. With the secret from the environment there
// is no owner and anyone may connect. Other users are forked children that drop to that user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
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

  // The entries that a start left beside the socket under a random name.
  std::vector<std::string> moved_aside() const {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(shared_.path(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".vesk-", 0) == 0) found.push_back(entry.path().string());
    }
    return found;
  }

  // A folder for the lock of a service that runs as `user`: that user's, closed to others.
  std::string lock_folder_of(uid_t user) const {
    const std::string folder = shared_.make_directory("locks-" + std::to_string(user));
    EXPECT_EQ(::chown(folder.c_str(), user, user), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
    return folder;
  }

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

  // The running service holds the lock on its path: a second service stops.
  std::unique_ptr<ServiceProcess> second =
      start_owned_service({{"VESK_SERVICE_LOCK_DIR", first->dir().path()}});
  std::optional<int> status = second->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
  EXPECT_NE(second->raw_log().find("fatal error: Failed to bind IPC socket: " +
                                   platform::error_text(EADDRINUSE)),
            std::string::npos)
      << second->raw_log();
  EXPECT_TRUE(served(request_as(OWNER, socket_path())));
}

// Whatever another user (or another root program) left at the path, the service starts in its
// place, serves the owner and says what it found. A folder is moved aside with what it holds,
// untouched; everything else is removed, and nothing behind a link is touched.
TEST_F(Door, TheSocketPathIsTakenBackFromAnyOccupant) {
  const TempDir elsewhere;
  elsewhere.write_file("victim", "precious");
  // Another root program's listening socket, which anyone could hard-link to the path.
  const std::string others = elsewhere.file("other.sock");
  ForeignListener other(0, others, false);
  ASSERT_TRUE(other.listening());
  const auto as_stranger = [](const std::function<int()>& make) {
    return as_user(STRANGER, [&] { return make() == 0 ? std::string("made") : "failed"; });
  };
  const std::string path = socket_path();
  const std::string in_path = "WARN  vesk_service::ipc_server] IPC socket path " + path;
  struct Case {
    const char* occupant;
    std::function<std::string()> place;  // "made" when it stands at the path
    std::string line;                    // the log line; a folder's new name follows it
  };
  const Case cases[] = {
      {"another user's folder, with a file in it",
       [&] {
         return as_stranger([&] {
           if (::mkdir(path.c_str(), 0755) != 0) return -1;
           const platform::FileDescriptor kept =
               platform::open_file(path + "/kept", O_WRONLY | O_CREAT, 0644);
           return kept.valid() && ::write(kept.get(), "theirs", 6) == 6 ? 0 : -1;
         });
       },
       in_path + " was held by a folder of uid 4343; moved aside to "},
      {"another user's file",
       [&] {
         return as_stranger(
             [&] { return platform::open_file(path, O_WRONLY | O_CREAT, 0644).valid() ? 0 : -1; });
       },
       in_path + " was held by a file of uid 4343; removed"},
      {"another user's symbolic link",
       [&] {
         return as_stranger(
             [&] { return ::symlink(elsewhere.file("victim").c_str(), path.c_str()); });
       },
       in_path + " was held by a symbolic link of uid 4343; removed"},
      {"another user's FIFO",
       [&] { return as_stranger([&] { return ::mkfifo(path.c_str(), 0644); }); },
       in_path + " was held by a FIFO of uid 4343; removed"},
      {"a hard link of another root program's listening socket",
       [&] { return ::link(others.c_str(), path.c_str()) == 0 ? "made" : "failed"; },
       "WARN  vesk_service::ipc_server] IPC socket " + path +
           " was held by uid 0, not by this service; removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.occupant);
    ::unlink(path.c_str());  // the last round's service left its socket
    ASSERT_EQ(c.place(), "made");
    std::unique_ptr<ServiceProcess> service = start_owned_service();
    ASSERT_TRUE(service->wait_for_log("IPC server listening on")) << service->raw_log();
    EXPECT_TRUE(served(request_as(OWNER, path)));
    const std::vector<std::string> lines = service->log_lines();
    ASSERT_GE(lines.size(), 3u);
    const std::vector<std::string> aside = moved_aside();
    if (!c.line.ends_with("moved aside to ")) {
      EXPECT_EQ(lines[1], c.line);
      EXPECT_TRUE(aside.empty());
      continue;
    }
    // The folder, as its owner left it, under the name the log gives.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(lines[1], c.line + aside[0]);
    struct stat info {};
    ASSERT_EQ(::lstat(aside[0].c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, STRANGER);
    EXPECT_EQ(shared_.read_file(std::filesystem::path(aside[0]).filename().string() + "/kept"),
              "theirs");
    std::filesystem::remove_all(aside[0]);
  }
  EXPECT_EQ(elsewhere.read_file("victim"), "precious");
  EXPECT_TRUE(connect_unix(others).valid()) << "the other program still listens at its own name";
  EXPECT_EQ(other.finish(), 0u) << "nothing was sent to it";
}

// A service that is not root keeps its lock in a folder of its own user's: the setting's, or the
// user's runtime folder. With neither it does not start, and says what to set.
TEST_F(Door, AServiceThatIsNotRootNeedsAFolderOfItsOwnForTheLock) {
  if (::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  ServiceProcess without(SETPRIV, as(STRANGER, {BINARY}),
                         {{"VESK_SERVICE_SOCKET", socket_path()},
                          {"VESK_SERVICE_LOCK_DIR", UNSET},
                          {"XDG_RUNTIME_DIR", UNSET}});
  std::optional<int> status = without.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(without.raw_log(),
            "vesk-service: no folder for the lock of a service that does not run as root: set "
            "VESK_SERVICE_LOCK_DIR (or XDG_RUNTIME_DIR) to a folder of uid 4343 that no one "
            "else can write\n");

  const std::string runtime = lock_folder_of(STRANGER);
  ServiceProcess with(SETPRIV, as(STRANGER, {BINARY}),
                      {{"VESK_SERVICE_SOCKET", socket_path()},
                       {"VESK_SERVICE_LOCK_DIR", UNSET},
                       {"XDG_RUNTIME_DIR", runtime}});
  ASSERT_TRUE(with.wait_for_log("IPC server listening on")) << with.raw_log();
  EXPECT_TRUE(served(request_as(STRANGER, socket_path())));
  std::vector<std::string> locks;
  for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
    locks.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].rfind("service.sock.", 0), 0u) << locks[0];
}

// Only root may move another user's entry out of a sticky folder: a service that is not root
// says so and stops, and leaves the entry as it was.
TEST_F(Door, AServiceThatIsNotRootCannotTakeAnotherUsersEntryFromAStickyFolder) {
  if (::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  ASSERT_EQ(as_user(OWNER,
                    [&] {
                      return platform::open_file(socket_path(), O_WRONLY | O_CREAT, 0644).valid()
                                 ? "made"
                                 : "failed";
                    }),
            "made");
  ServiceProcess service(SETPRIV, as(STRANGER, {BINARY}),
                         {{"VESK_SERVICE_SOCKET", socket_path()},
                          {"VESK_SERVICE_LOCK_DIR", lock_folder_of(STRANGER)}});
  std::optional<int> status = service.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
  EXPECT_NE(service.raw_log().find("fatal error: Failed to bind IPC socket: " + socket_path() +
                                   " belongs to uid 4242, and a service that is not root cannot "
                                   "move it out of the sticky folder " +
                                   shared_.path()),
            std::string::npos)
      << service.raw_log();
  struct stat info {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, OWNER);
  EXPECT_TRUE(moved_aside().empty());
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
                        {"VESK_SERVICE_SOCKET", socket_path()},
                        {"VESK_SERVICE_LOCK_DIR", lock_folder_of(OWNER)}});
  ASSERT_TRUE(owner.wait_for_log("IPC server listening on")) << owner.raw_log();
  EXPECT_TRUE(served(request_as(OWNER, socket_path())));
}

}  // namespace
}  // namespace vesk_service::testing
