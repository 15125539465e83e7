#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace vesk_service::platform {
namespace {

TEST(Platform, ErrorTextCarriesSystemTextAndNumber) {
  EXPECT_EQ(error_text(ENOENT),
            "No such file or directory (os error " + std::to_string(ENOENT) + ")");
  EXPECT_EQ(error_text(EPIPE), "Broken pipe (os error " + std::to_string(EPIPE) + ")");
}

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Platform, EveryOpenedDescriptorIsCloseOnExec) {
  FileDescriptor socket = open_socket(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(socket.valid());
  EXPECT_TRUE(close_on_exec(socket.get()));

  Result<Pipe> pipe = open_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  EXPECT_TRUE(close_on_exec(pipe.value().read_end.get()));
  EXPECT_TRUE(close_on_exec(pipe.value().write_end.get()));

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
