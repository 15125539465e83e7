#include "platform/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/open_as.h"
#include "support/held_wait.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vesk_service::platform {
namespace {

TEST(Platform, ErrorTextCarriesSystemTextAndNumber) {
  EXPECT_EQ(error_text(ENOENT),
            "No such file or directory (os error " + std::to_string(ENOENT) + ")");
  EXPECT_EQ(error_text(EPIPE), "Broken pipe (os error " + std::to_string(EPIPE) + ")");
}

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(Platform, EveryOpenedDescriptorIsCloseOnExec) {
  FileDescriptor socket = open_socket(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(socket.valid());
  EXPECT_TRUE(close_on_exec(socket.get()));

  Result<Pipe> pipe = open_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  EXPECT_TRUE(close_on_exec(pipe.value().read_end.get()));
  EXPECT_TRUE(close_on_exec(pipe.value().write_end.get()));

  Result<ConnectedPair> pair = open_socket_pair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_TRUE(close_on_exec(pair.value().first.get()));
  EXPECT_TRUE(close_on_exec(pair.value().second.get()));

  testing::TempDir dir;
  FileDescriptor file = open_file(dir.file("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(close_on_exec(file.get()));
  FileDescriptor copy = duplicate(file.get());
  ASSERT_TRUE(copy.valid());
  EXPECT_TRUE(close_on_exec(copy.get()));

  std::string name = dir.file("unique.XXXXXX");
  FileDescriptor unique = create_unique_file(name);
  ASSERT_TRUE(unique.valid());
  EXPECT_TRUE(close_on_exec(unique.get()));
  EXPECT_NE(name, dir.file("unique.XXXXXX"));

  ChildReaper reaper;
  FileDescriptor deputy = open_file_as(identity_of(::geteuid(), ::getegid()), dir.file("g"),
                                       O_WRONLY | O_CREAT, 0600, reaper);
  ASSERT_TRUE(deputy.valid());
  EXPECT_TRUE(close_on_exec(deputy.get()));
}

// What root opens for another user is opened as that user would open it: the path is walked,
// and a new file made and owned, with that user's rights alone.
TEST(OpenAs, TheChildHasTheUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  constexpr uid_t USER = 4242;
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string closed = dir.make_directory("closed");  // root's, 0755: no writes by others
  const std::string open = dir.make_directory("open");
  ASSERT_EQ(::chown(open.c_str(), USER, USER), 0);
  const Identity user = identity_of(USER, USER);
  ChildReaper reaper;
  struct Case {
    std::string path;
    int error;  // 0: opened
  };
  const Case cases[] = {
      {closed + "/new", EACCES},
      {open + "/new", 0},
      {dir.path() + "/missing/new", ENOENT},
      {std::string("nul\0", 5), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    FileDescriptor file = open_file_as(user, c.path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0640, reaper);
    EXPECT_EQ(file.valid() ? 0 : errno, c.error);
    if (!file.valid()) continue;
    struct stat info {};
    ASSERT_EQ(::fstat(file.get(), &info), 0);
    EXPECT_EQ(info.st_uid, USER);
    EXPECT_EQ(info.st_gid, USER);
    EXPECT_EQ(info.st_mode & 0777, 0640u & ~current_umask());
  }
}

// Gives this process `groups` as its supplementary groups for a scope, as a service may belong to
// groups of its own; the previous list comes back at the scope's end. Root only.
class ScopedSupplementaryGroups {
 public:
  explicit ScopedSupplementaryGroups(const std::vector<gid_t>& groups)
      : previous_(static_cast<std::size_t>(::getgroups(0, nullptr))) {
    EXPECT_EQ(::getgroups(static_cast<int>(previous_.size()), previous_.data()),
              static_cast<int>(previous_.size()));
    EXPECT_EQ(::setgroups(groups.size(), groups.data()), 0);
  }
  ~ScopedSupplementaryGroups() { ::setgroups(previous_.size(), previous_.data()); }
  ScopedSupplementaryGroups(const ScopedSupplementaryGroups&) = delete;
  ScopedSupplementaryGroups& operator=(const ScopedSupplementaryGroups&) = delete;

 private:
  std::vector<gid_t> previous_;
};

// The child holds the requester's groups and none of the service's: a group the service belongs
// to opens nothing for a client, whether or not the client has supplementary groups of its own.
TEST(OpenAs, TheChildKeepsNoneOfTheServicesGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  constexpr uid_t USER = 4242;
  constexpr gid_t SERVICE_GROUP = 4343;  // the service's, never the user's
  constexpr gid_t USER_GROUP = 4444;     // one of the user's supplementary groups
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // A folder that its group alone may write in.
  const auto group_folder = [&](const std::string& name, gid_t group) {
    const std::string folder = dir.make_directory(name);
    EXPECT_EQ(::chown(folder.c_str(), 0, group), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 0070), 0);
    return folder;
  };
  const std::string services = group_folder("services", SERVICE_GROUP);
  const std::string users = group_folder("users", USER_GROUP);
  const ScopedSupplementaryGroups service_belongs({SERVICE_GROUP});
  struct Case {
    std::vector<gid_t> groups;  // the requester's supplementary groups
    std::string path;
    int error;  // 0: opened
  };
  const Case cases[] = {
      {{}, services + "/new", EACCES},
      {{USER_GROUP}, services + "/new", EACCES},
      {{USER_GROUP}, users + "/new", 0},
  };
  ChildReaper reaper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " by a user of " + std::to_string(c.groups.size()) +
                 " supplementary groups");
    errno = 0;
    FileDescriptor file = open_file_as(Identity{USER, USER, c.groups}, c.path,
                                       O_WRONLY | O_CREAT | O_NOFOLLOW, 0640, reaper);
    EXPECT_EQ(file.valid() ? 0 : errno, c.error);
    if (!file.valid()) continue;
    struct stat info {};
    ASSERT_EQ(::fstat(file.get(), &info), 0);
    EXPECT_EQ(info.st_uid, USER);
    EXPECT_EQ(info.st_gid, USER);  // the requester's own group, not the folder's
  }
}

// Once the child has answered it is killed, and reaped only when it is gone: a child held between
// its answer and its end (stopped by its user, say) holds up neither this call nor the next.
TEST(OpenAs, AChildHeldAfterItsAnswerIsNeverWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  testing::TempDir dir;
  testing::HeldWait hold;
  ChildReaper reaper(hold.wait());
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    FileDescriptor file =
        open_file_as(identity_of(0, 0), dir.file(name), O_WRONLY | O_CREAT, 0600, reaper);
    EXPECT_TRUE(file.valid());
  }
  // waitpid() with WNOHANG leaves errno alone when the child is not gone yet, so an EINTR left
  // by an earlier call (a poll for the child's answer that a signal cut short) is no reason to
  // ask again.
  errno = EINTR;
  reaper.reap();
  EXPECT_FALSE(hold.asked_to_block());
  const std::vector<pid_t> children = hold.held();
  ASSERT_FALSE(children.empty());
  EXPECT_EQ(reaper.waiting(), 2u);

  hold.release();
  EXPECT_TRUE(testing::wait_until([&] {
    reaper.reap();
    return reaper.waiting() == 0;
  }));
  std::vector<pid_t> reaped = hold.reaped();
  std::sort(reaped.begin(), reaped.end());
  std::vector<pid_t> expected = {children.front(), children.back()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reaped, expected);
}

// A child whose open hangs (on a stuck network file system, say; here on a FIFO nobody reads) is
// given up on at the limit, with ETIMEDOUT, and ended.
TEST(OpenAs, AChildThatDoesNotAnswerInTimeIsGivenUp) {
  testing::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildReaper reaper;
  errno = 0;
  FileDescriptor file = open_file_as(identity_of(::geteuid(), ::getegid()), fifo, O_WRONLY, 0,
                                     reaper, std::chrono::milliseconds(100));
  EXPECT_FALSE(file.valid());
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(testing::wait_until([&] {
    reaper.reap();
    return reaper.waiting() == 0;
  }));
}

TEST(OpenAs, GroupsComeFromTheUserDatabase) {
  const Identity root = identity_of(0, 0);
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), gid_t{0}), root.groups.end());
  // A uid the user database does not know keeps its own group and gets no others.
  const Identity unknown = identity_of(4242, 4242);
  EXPECT_EQ(unknown.gid, 4242u);
  EXPECT_TRUE(unknown.groups.empty());
}

TEST(Platform, FailedOpenKeepsItsErrorNumber) {
  FileDescriptor missing = open_file("/nonexistent/vesk-test", O_RDONLY);
  EXPECT_FALSE(missing.valid());
  EXPECT_EQ(errno, ENOENT);
}

TEST(Platform, PeerCredentialsAreTheConnectingProcesss) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const FileDescriptor near(ends[0]);
  const FileDescriptor far(ends[1]);
  Result<PeerCredentials> peer = peer_credentials(near.get());
  ASSERT_TRUE(peer.ok()) << peer.error();
  EXPECT_EQ(peer.value().uid, geteuid());
  EXPECT_EQ(peer.value().gid, getegid());
  EXPECT_EQ(peer.value().pid, getpid());
  EXPECT_FALSE(peer_credentials(-1).ok());
}

TEST(Platform, ParentProcessIsTheOneThatStartedItWhileItLives) {
  Result<std::optional<pid_t>> own = parent_process(getpid());
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own.value(), getppid());

  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  Result<std::optional<pid_t>> started = parent_process(child);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started.value(), getpid());
  kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Result<std::optional<pid_t>> gone = parent_process(child);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(gone.value(), std::nullopt);
}

TEST(Platform, RandomNamesKeepTheirPrefixAndDiffer) {
  Result<std::string> first = random_name(".sock.");
  Result<std::string> second = random_name(".sock.");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value().size(), 6u + 16u);
  EXPECT_TRUE(first.value().starts_with(".sock."));
  EXPECT_EQ(first.value().find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_NE(first.value(), second.value());
}

TEST(Platform, ExecutablePathNamesThisTest) {
  Result<std::string> path = current_executable_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(std::filesystem::path(path.value()).filename(), "platform_unit_tests");
}

// The system's user database answers for root and root's group, whatever the group is called.
TEST(UserDatabase, TheSystemsOwnKnowsRoot) {
  const UserDatabase& users = system_user_database();
  const std::optional<UserRecord> root = users.user(0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->name, "root");
  const std::optional<GroupRecord> group = users.group(root->gid);
  ASSERT_TRUE(group.has_value());
  const std::optional<GroupRecord> by_name = users.group_named(group->name);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->gid, root->gid);
  EXPECT_FALSE(users.group_named("no-such-group-of-vesk").has_value());
  const std::vector<UserRecord> everyone = users.users();
  EXPECT_TRUE(std::any_of(everyone.begin(), everyone.end(),
                          [](const UserRecord& user) { return user.uid == 0; }));
}

}  // namespace
}  // namespace vesk_service::platform
