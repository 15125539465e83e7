#include "ipc_server/request_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ipc_server/listener.h"
#include "support/as_user.h"
#include "support/fake_clock.h"
#include "support/framing.h"
#include "support/log_capture.h"
#include "support/service_process.h"
#include "support/sigpipe.h"
#include "support/temp_dir.h"

namespace vesk_service::ipc_server {
namespace {

using namespace std::chrono_literals;

constexpr uid_t OWNER = 4242;
constexpr uid_t STRANGER = 4343;

// A loop on a socket in a folder of the test's own, judged by a clock the test moves. Its handler
// answers every request with "served" and remembers who sent it.
class LoopFixture : public ::testing::Test {
 protected:
  // A loop whose socket anyone may reach, so that only the loop's own check keeps a stranger out.
  void start(std::optional<uid_t> owner) {
    Result<platform::FileDescriptor> listener = open_listener(path_, std::nullopt);
    ASSERT_TRUE(listener.ok()) << listener.error();
    loop_.emplace(std::move(listener).value(), handler_, owner, clock_);
  }

  // Turns the loop until nothing is left to accept or do, never waiting.
  void settle() {
    for (int round = 0; round < 100; ++round) loop_->turn(0ms);
  }

  std::vector<std::string> refusals() const {
    std::vector<std::string> found;
    for (const std::string& line : log_.lines()) {
      if (line.find("IPC connection refused") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Replies to clients that have gone must fail, not end the test.
  testing::IgnoreSigpipe ignore_sigpipe_;
  testing::LogCapture log_;
  testing::TempDir dir_;
  const std::string path_ = dir_.file("loop.sock");
  testing::FakeClock clock_;
  std::vector<uid_t> requesters_;
  const RequestHandler handler_ = [this](std::string_view,
                                         const platform::PeerCredentials& requester) {
    requesters_.push_back(requester.uid);
    return Handled{"served", ReplyFailure::Reported, {}};
  };
  std::optional<RequestLoop> loop_;
};

std::string refused_line(uid_t user) {
  return "WARN  vesk_service::ipc_server] IPC connection refused: uid " + std::to_string(user) +
         " may not use this service";
}

// Connects as `user`, sends a frame and goes, leaving the connection in the queue.
void knock_as(uid_t user, const std::string& path) {
  ASSERT_EQ(testing::as_user(
                user, [&] { return testing::send_and_read(path, testing::frame("{}"), 0ms); }),
            "");
}

TEST_F(LoopFixture, OnlyRootAndTheOwnerAreServedAndRefusalsAreLoggedOnceASecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  start(OWNER);
  ::chmod(dir_.path().c_str(), 0755);
  for (int i = 0; i < 5; ++i) knock_as(STRANGER, path_);
  settle();
  EXPECT_EQ(refusals(), std::vector<std::string>{refused_line(STRANGER)});

  // Within the second, nothing more is written; past it, the next line counts what was left out.
  clock_.advance(999ms);
  knock_as(STRANGER, path_);
  settle();
  EXPECT_EQ(refusals().size(), 1u);
  clock_.advance(1ms);
  knock_as(STRANGER, path_);
  settle();
  EXPECT_EQ(refusals(),
            (std::vector<std::string>{refused_line(STRANGER),
                                      refused_line(STRANGER) + " (5 more not logged)"}));

  knock_as(OWNER, path_);
  knock_as(0, path_);
  settle();
  EXPECT_EQ(requesters_, (std::vector<uid_t>{OWNER, 0}));
}

TEST_F(LoopFixture, WithoutAnOwnerEveryoneIsServedAndNamedToTheHandler) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  start(std::nullopt);
  ::chmod(dir_.path().c_str(), 0755);
  knock_as(STRANGER, path_);
  knock_as(0, path_);
  settle();
  EXPECT_EQ(requesters_, (std::vector<uid_t>{STRANGER, 0}));
  EXPECT_TRUE(refusals().empty());
}

}  // namespace
}  // namespace vesk_service::ipc_server
