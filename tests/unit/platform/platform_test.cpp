#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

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
  EXPECT_FALSE(peer_credentials(-1).ok());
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

}  // namespace
}  // namespace vesk_service::platform
