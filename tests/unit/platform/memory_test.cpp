#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace vesk_service::platform {
namespace {

// The flags Linux shows for the mapping that starts at `start` ("lo" locked, "dd" left out of
// core dumps); empty when there is no such mapping.
std::string mapping_flags(const void* start) {
  std::ifstream maps("/proc/self/smaps");
  std::ostringstream wanted;
  wanted << std::hex << reinterpret_cast<std::uintptr_t>(start) << '-';
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    if (line.find('-') != std::string::npos && line.find(' ') > line.find('-') &&
        line.find(':') > line.find(' ')) {
      inside = line.rfind(wanted.str(), 0) == 0;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

TEST(KeyPages, ArePrivatePagesThatStayOutOfSwapAndDumps) {
  KeyPages pages(100);
  ASSERT_NE(pages.data(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages.data()) %
                static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)),
            0u);
  for (std::size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(pages.data()[i], 0) << i;

  if (!std::ifstream("/proc/self/smaps")) GTEST_SKIP() << "needs /proc to see the pages' flags";
  const std::string flags = mapping_flags(pages.data());
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  // Whether pages can be locked here at all: not without the right, nor under a sanitizer that
  // turns mlock() into nothing.
  char* probe = map_pages(100);
  const bool can_lock =
      ::mlock(probe, 100) == 0 && mapping_flags(probe).find(" lo") != std::string::npos;
  unmap_pages(probe, 100);
  if (can_lock) {
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  } else {
    std::cout << "not checked: pages cannot be locked here\n";
  }
}

}  // namespace
}  // namespace vesk_service::platform
