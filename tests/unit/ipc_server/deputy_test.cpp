// The child that opens a requester's log file must never hold the request loop: a start from
// another user whose child is held between its answer and its end is answered at once, and so is
// root's GetStatus right behind it, while the child is still held.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core_manager/core_manager.h"
#include "ipc_server/dispatch.h"
#include "ipc_server/listener.h"
#include "ipc_server/request_loop.h"
#include "platform/clock.h"
#include "support/core_sandbox.h"
#include "support/framing.h"
#include "support/held_wait.h"
#include "support/log_capture.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/stand_ins.h"
#include "support/tcp_listener.h"
#include "support/wait.h"

namespace vesk_service::ipc_server {
namespace {

using namespace std::chrono_literals;

constexpr uid_t OWNER = 4242;

TEST(HeldDeputy, AGetStatusFromRootIsNotDelayed) {
  if (::geteuid() != 0) GTEST_SKIP() << "opening a file as another user needs root";
  testing::LogCapture log;
  testing::HeldWait hold;
  testing::CoreSandbox sandbox;
  testing::StandIns stand_ins{{"pkill"}};
  core_manager::CoreManager manager(stand_ins.search_path("/usr/bin:/bin"), hold.wait());
  CoreManagerOperations core(manager);
  const protocol::MacKey key = testing::key_for(testing::TEST_SECRET);
  // Starts are OWNER's, whose rights open the log file; everything else is root's.
  const RequestHandler handler = [&](std::string_view body,
                                     const platform::PeerCredentials& requester) {
    const bool start = body.find("StartClash") != std::string_view::npos;
    return handle_request(body, start ? platform::PeerCredentials{OWNER, OWNER} : requester, core,
                          key);
  };
  const std::string logs = sandbox.dir().make_directory("logs");
  ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(logs.c_str(), OWNER, OWNER), 0);
  const std::string payload = "{\"bin_path\":\"" + sandbox.bin_path() + "\",\"config_dir\":\"" +
                              sandbox.config_dir("held") + "\",\"controller\":\"127.0.0.1:" +
                              std::to_string(testing::free_port()) + "\",\"log_file\":\"" + logs +
                              "/core.log\"}";

  const std::string path = sandbox.dir().file("loop.sock");
  Result<platform::FileDescriptor> listener = open_listener(path, std::nullopt);
  ASSERT_TRUE(listener.ok()) << listener.error();
  RequestLoop loop(std::move(listener).value(), handler, std::nullopt, platform::steady_clock());
  std::atomic<bool> stopping = false;
  std::thread turning([&] {
    while (!stopping) loop.turn(10ms);
  });

  std::string started;
  std::thread starting([&] {
    started =
        testing::send_and_read(path, testing::frame(testing::signed_request(
                                         "s", testing::now_seconds(), "StartClash", payload)));
  });
  // The child has answered and was asked about: from here on, it is held.
  EXPECT_TRUE(testing::wait_until([&] { return !hold.held().empty(); }));
  const std::string status = testing::send_and_read(
      path, testing::frame(testing::signed_request("g", testing::now_seconds(), "GetStatus")), 10s);
  EXPECT_NE(status.find("\"running\":true"), std::string::npos) << status;
  EXPECT_FALSE(hold.asked_to_block());

  hold.release();
  starting.join();
  EXPECT_NE(started.find("Clash started"), std::string::npos) << started;
  // Gone by now: the next operation reaps it.
  const pid_t child = hold.held().front();
  EXPECT_TRUE(testing::wait_until([&] {
    (void)manager.status();
    return !hold.reaped().empty();
  }));
  EXPECT_EQ(hold.reaped().front(), child);
  stopping = true;
  turning.join();
  EXPECT_TRUE(manager.stop().ok());
}

}  // namespace
}  // namespace vesk_service::ipc_server
