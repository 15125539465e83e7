#include "core_manager/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/tcp_listener.h"

namespace vesk_service::core_manager {
namespace {

using testing::TcpListener;

TEST(ControllerText, TrimsUnicodeWhiteSpaceAndFallsBackToTheDefault) {
  struct Case {
    std::optional<std::string> requested;
    std::string text;
  };
  // Only absence or pure white space falls back to the default. Invalid UTF-8 and U+200B are kept,
  // and so are inner spaces, so 'a b' passes unchanged.
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:9090"},
      {"", "127.0.0.1:9090"},
      {" \t\r\n\v\f", "127.0.0.1:9090"},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", "127.0.0.1:9090"},  // U+00A0, U+3000, U+2028
      {" http://127.0.0.1:9090/ ", "http://127.0.0.1:9090/"},
      {"\xE2\x80\x83"
       "127.0.0.1:7890\xC2\x85",
       "127.0.0.1:7890"},  // U+2003, U+0085
      {"a b", "a b"},
      // U+200B (zero width space) is not white space; invalid bytes are kept as they are.
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},
      {"\xC0\xA0x\xFF", "\xC0\xA0x\xFF"},
  };
  for (const Case& c : cases) {
    // PrintToString shows nullopt and the raw bytes, so a failing row can be told apart from the
    // others.
    SCOPED_TRACE(::testing::PrintToString(c.requested));
    EXPECT_EQ(controller_text(c.requested), c.text);
  }
}

TEST(ProbeAddress, DropsSchemePrefixesInOrderAndTrailingSlashes) {
  struct Case {
    const char* controller;
    const char* probe;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", "127.0.0.1:9090"},
      {"http://127.0.0.1:9090/", "127.0.0.1:9090"},
      {"https://localhost:9090///", "localhost:9090"},
      {"http://http://https://[::1]:9090", "[::1]:9090"},
      {"https://http://127.0.0.1:9090", "http://127.0.0.1:9090"},
      {"https://", ""},
      {"/", ""},
      {"127.0.0.1/x/", "127.0.0.1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controller);
    EXPECT_EQ(probe_address(c.controller), c.probe);
  }
}

std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Each address, whether numeric or by name, must end in exactly twenty probes that the listener
// accepts before the wait gives up.
TEST(PortWait, ProbesAHeldPortTwentyTimes) {
  TcpListener listener;
  const std::string addresses[] = {local(listener.port()),
                                   "localhost:" + std::to_string(listener.port())};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    wait_for_port_release(address);
    EXPECT_EQ(listener.accept_waiting(), 20);
  }
}

TEST(PortWait, EndsOnceThePortIsReleased) {
  TcpListener listener;
  std::uint16_t port = listener.port();
  // Releases the port after the third probe has arrived.
  std::thread holder([&listener] {
    int accepted = 0;
    // Adds up the probes accepted so far; the port is closed only after the third one.
    while (accepted < 3) {
      accepted += listener.accept_waiting();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    listener.close();
  });
  auto started = std::chrono::steady_clock::now();
  wait_for_port_release(local(port));
  auto took = std::chrono::steady_clock::now() - started;
  holder.join();
  // Twenty rounds could not take less than 20 x 50 ms.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST(PortWait, AddressesThatCannotBeProbedEndTheWaitAtOnce) {
  TcpListener listener;
  std::uint16_t port = listener.port();
  // None of these can be probed: an empty address, a host with no port, a path after the port, a
  // scheme in front, and a port above 65535.
  const std::string addresses[] = {
      "",
      "127.0.0.1",
      "127.0.0.1:" + std::to_string(port) + "/x",
      "http://127.0.0.1:" + std::to_string(port),
      "127.0.0.1:70000",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    wait_for_port_release(address);
  }
  // Not one connection reached the listener, so every address ended the wait before any probe was
  // made.
  EXPECT_EQ(listener.accept_waiting(), 0);
}

TEST(PortWait, ProbeThatHangsIsBounded) {
  // A full backlog makes the kernel drop new connection attempts, so an unbounded connect would
  // hang for about two minutes.
  TcpListener listener(0);
  std::uint16_t port = listener.port();
  auto started = std::chrono::steady_clock::now();
  wait_for_port_release(local(port));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vesk_service::core_manager
