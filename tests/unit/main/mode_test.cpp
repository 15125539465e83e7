/*
 * Checks that select_mode picks Install or Uninstall only when argv[1] is exactly "install" or
 * "uninstall", byte for byte, and Service in every other case, including when there is no
 * argument; arguments after the first never change the choice.
 */
#include "main/mode.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk_service {
namespace {

TEST(ModeSelection, OnlyTheExactFirstWordCounts) {
  struct Case {
    std::vector<const char*> argv;
    Mode expected;
  };
  const Case cases[] = {
      {{"vesk-service"}, Mode::Service},
      {{"vesk-service", "install"}, Mode::Install},
      {{"vesk-service", "uninstall"}, Mode::Uninstall},
      {{"vesk-service", "install", "now"}, Mode::Install},
      {{"vesk-service", "uninstall", "install"}, Mode::Uninstall},
      {{"vesk-service", "Install"}, Mode::Service},
      {{"vesk-service", "install "}, Mode::Service},
      {{"vesk-service", "--help"}, Mode::Service},
      {{"vesk-service", ""}, Mode::Service},
      {{"vesk-service", "run", "install"}, Mode::Service},
      {{"vesk-service", "install\xff"}, Mode::Service},
  };
  for (const Case& c : cases) {
    // Each failure is labelled with the first argument, or "(none)" when argv holds only the
    // program name.
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
    EXPECT_EQ(select_mode(static_cast<int>(c.argv.size()), c.argv.data()), c.expected);
  }
}

}  // namespace
}  // namespace vesk_service
