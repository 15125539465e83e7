// Tests that need what only Linux offers (/proc, unshare, prlimit) ask here first, so that on
// macOS they skip with the reason instead of failing:
//   if (auto reason = linux_only("prlimit")) GTEST_SKIP() << *reason;
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk_service::testing {

// Nothing on Linux; elsewhere why a test that needs `facility` cannot run.
std::optional<std::string> linux_only(std::string_view facility);

}  // namespace vesk_service::testing
