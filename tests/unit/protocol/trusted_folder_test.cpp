#include "protocol/trusted_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace vesk_service::protocol {
namespace {

// The walk's own rules on the path it is given; what it demands of each folder is shown through
// the secret file's refusals.
TEST(TrustedFolder, PathsMustLieInsideTheAnchor) {
  const testing::TempDir dir;
  dir.make_directory("a");
  const TrustAnchor anchor{dir.path(), ::geteuid()};
  struct Case {
    std::string folder;
    std::string outcome;  // "opened" or the failure
  };
  const Case cases[] = {
      {dir.path(), "opened"},
      {dir.file("a"), "opened"},
      {dir.file("a/./"), "opened"},
      {dir.file("a/../a"), "opened"},
      {"relative/a", "relative/a is not an absolute path"},
      {"/elsewhere", "/elsewhere is not inside " + dir.path()},
      {dir.file(".."), dir.file("..") + " is not inside " + dir.path()},
      {dir.file("missing/b"),
       dir.file("missing") + " cannot be opened: " + platform::error_text(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Result<platform::FileDescriptor> opened = open_trusted_folder(c.folder, anchor);
    EXPECT_EQ(opened.ok() ? "opened" : opened.error(), c.outcome);
  }
}

}  // namespace
}  // namespace vesk_service::protocol
