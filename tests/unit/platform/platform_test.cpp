#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vesk_service::platform {
namespace {

TEST(Platform, ErrorTextCarriesSystemTextAndNumber) {
  EXPECT_EQ(error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(error_text(EPIPE), "Broken pipe (os error 32)");
}

TEST(Platform, SocketsAreCloseOnExec) {
  int listener = open_socket(AF_UNIX, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(fcntl(listener, F_GETFD) & FD_CLOEXEC);
  close(listener);
}

TEST(Platform, PipeEndsAreCloseOnExec) {
  int fds[2];
  ASSERT_EQ(open_pipe(fds), 0);
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
  close(fds[0]);
  close(fds[1]);
}

TEST(Platform, ExecutablePathNamesThisTest) {
  Result<std::string> path = current_executable_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(std::filesystem::path(path.value()).filename(), "platform_unit_tests");
}

}  // namespace
}  // namespace vesk_service::platform
