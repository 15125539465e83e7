#include "protocol/trusted_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "support/acl.h"
#include "support/as_user.h"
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

// A missing folder is made only when the walk is asked to, owned by the walker and with mode 0755
// whatever the umask; one the walker may not make is refused with the system's reason.
TEST(TrustedFolder, MissingFoldersAreMadeOnlyWhenAsked) {
  constexpr uid_t USER = 4242;
  const uid_t self = ::geteuid();
  struct Case {
    const char* name;
    MissingFolder missing;
    uid_t walker;         // who walks, and owns the anchor's folder
    mode_t anchor_mode;   // of that folder
    std::string outcome;  // "opened", "none" (stopped where a folder is missing) or the failure
  };
  const Case cases[] = {
      {"stopped", MissingFolder::Stop, self, 0755, "none"},
      {"made", MissingFolder::Create, self, 0755, "opened"},
      {"made by another user", MissingFolder::Create, USER, 0755, "opened"},
      {"where that user may not write", MissingFolder::Create, USER, 0555,
       "R/a cannot be opened: " + platform::error_text(EACCES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.walker != self && self != 0) continue;  // acting as another user needs root
    const testing::TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), c.walker, c.walker), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.anchor_mode), 0);
    const TrustAnchor anchor{dir.path(), c.walker};
    const auto walk = [&] {
      const mode_t mask = ::umask(077);
      Result<platform::FileDescriptor> opened =
          open_trusted_folder(dir.file("a/b"), anchor, c.missing);
      ::umask(mask);
      if (!opened.ok()) return opened.error();
      return std::string(opened.value().valid() ? "opened" : "none");
    };
    std::string expected = c.outcome;
    if (expected.starts_with("R/")) expected.replace(0, 1, dir.path());
    EXPECT_EQ(c.walker == self ? walk() : testing::as_user(c.walker, walk), expected);
    for (const char* made : {"a", "a/b"}) {
      struct stat info {};
      const bool there = ::lstat(dir.file(made).c_str(), &info) == 0;
      EXPECT_EQ(there, c.outcome == "opened") << made;
      if (!there) continue;
      EXPECT_EQ(info.st_mode & 07777, 0755u) << made;
      EXPECT_EQ(info.st_uid, c.walker) << made;
    }
  }
}

// What an ACL grants counts as much as the mode bits: a named user or group who may write the
// folder stops the walk unless allowed, only what the mask lets through counts, and the owning
// group is judged by its own entry, not by the mode's group bits (which show the mask).
TEST(TrustedFolder, AnAclThatLetsAStrangerWriteStopsTheWalk) {
  constexpr gid_t ALLOWED_GROUP = 4242;
  const std::string owner = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::string entries;  // for setfacl -m, on the folder R/a
    std::string outcome;  // "opened" or the failure ("A" stands for R/a, "G" its group)
  };
  const Case cases[] = {
      {"a named user with write", "u:4343:rwx", "A lets uid 4343 write through an ACL"},
      {"a named user who may only read", "u:4343:r-x", "opened"},
      {"the allowed owner by name", "u:" + owner + ":rwx", "opened"},
      {"a named group outside the allowed groups", "g:4343:rwx",
       "A lets group 4343 write through an ACL"},
      {"a named group inside them", "g:4242:rwx", "opened"},
      {"a named user with write whose mask takes write away", "u:4343:rwx,m::r-x", "opened"},
      {"a mask only", "m::rwx", "opened"},
      {"the owning group writing through its own entry", "g::rwx,u:4343:r-x",
       "A is writable by group G"},
      {"the owning group's write taken away by the mask", "g::rwx,m::r-x", "opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const std::string folder = dir.make_directory("a");
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    if (auto reason = testing::set_acl(folder, c.entries)) GTEST_SKIP() << *reason;
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    TrustAnchor anchor{dir.path(), ::geteuid()};
    anchor.writing_groups = {ALLOWED_GROUP};
    std::string expected = c.outcome;
    if (expected.starts_with("A ")) expected.replace(0, 1, folder);
    if (expected.ends_with(" G"))
      expected.replace(expected.size() - 1, 1, std::to_string(info.st_gid));
    Result<platform::FileDescriptor> opened = open_trusted_folder(folder, anchor);
    EXPECT_EQ(opened.ok() ? "opened" : opened.error(), expected);
    // A folder below it is refused for the same grant: every folder of the walk is read so.
    if (!expected.ends_with("through an ACL")) continue;
    dir.make_directory("a/b");
    Result<platform::FileDescriptor> below = open_trusted_folder(dir.file("a/b"), anchor);
    EXPECT_EQ(below.ok() ? "opened" : below.error(), expected);
  }
}

}  // namespace
}  // namespace vesk_service::protocol
