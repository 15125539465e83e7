#include "platform/guarded_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vesk_service::platform {
namespace {

constexpr uid_t OWNER = 4242;
constexpr uid_t STRANGER = 4343;
constexpr int FLAGS = O_WRONLY | O_CREAT;

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Root walks a path the way the kernel would, except that a link of anyone but root and the
// trusted user stops the walk before anything is made, wherever it stands on the way.
TEST(GuardedOpen, FollowsOnlyTheLinksOfRootAndTheTrustedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users can be made only by root";
  const testing::TempDir area;
  const std::string root_only = area.make_directory("root-only");
  ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
  area.write_file("root-only/core.log", "precious");
  // Another user's folder, holding that user's link into the root-only folder.
  const std::string pub = area.make_directory("pub");
  ASSERT_EQ(::chown(pub.c_str(), STRANGER, STRANGER), 0);
  const std::string planted = area.make_link("pub/logs", root_only);
  ASSERT_EQ(::lchown(planted.c_str(), STRANGER, STRANGER), 0);
  area.make_link("absolute", root_only);
  area.make_link("relative", "root-only");
  area.make_directory("r");
  area.make_link("one-letter", "r");  // a target of one component, one character long
  area.make_link("to-pub", "pub");    // root's link to a folder that holds another user's
  area.make_link("loop-a", "loop-b");
  area.make_link("loop-b", "loop-a");
  area.make_link("last", root_only + "/core.log");
  const std::string owners = area.make_link("owners", "root-only");
  ASSERT_EQ(::lchown(owners.c_str(), OWNER, OWNER), 0);
  area.write_file("plain", "");

  struct Case {
    const char* name;
    std::string path;
    uid_t trusted;
    int error;                        // 0: opened
    std::optional<uid_t> link_owner;  // set: refused at this user's link
    std::string made;                 // the file that must exist afterwards, when opened
  };
  const std::string a = area.path();
  const Case cases[] = {
      {"no link", a + "/root-only/new-1", 0, 0, {}, root_only + "/new-1"},
      {"root's absolute link", a + "/absolute/new-2", 0, 0, {}, root_only + "/new-2"},
      {"root's relative link", a + "/relative/new-3", 0, 0, {}, root_only + "/new-3"},
      {"root's link to a one-letter name", a + "/one-letter/new-12", 0, 0, {}, a + "/r/new-12"},
      {"up through a link",
       a + "/absolute/../pub/../root-only/new-4",
       0,
       0,
       {},
       root_only + "/new-4"},
      {"another user's link", a + "/pub/logs/new-5", 0, 0, STRANGER, ""},
      {"another user's link behind root's", a + "/to-pub/logs/new-6", 0, 0, STRANGER, ""},
      {"the trusted user's link", a + "/owners/new-7", OWNER, 0, {}, root_only + "/new-7"},
      {"that link when the user is not trusted", a + "/owners/new-8", 0, 0, OWNER, ""},
      {"a link as the last component", a + "/last", 0, ELOOP, {}, ""},
      {"links in a loop", a + "/loop-a/new-9", 0, ELOOP, {}, ""},
      {"a missing folder", a + "/missing/new-10", 0, ENOENT, {}, ""},
      {"a file as a folder", a + "/plain/new-11", 0, ENOTDIR, {}, ""},
      {"a folder", a + "/root-only/", 0, EISDIR, {}, ""},
      {"a folder named by its dot", a + "/root-only/.", 0, EISDIR, {}, ""},
      {"empty", "", 0, ENOENT, {}, ""},
      {"a NUL byte", std::string("a\0b", 3), 0, EINVAL, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedOpen opened = open_through_trusted_links(c.path, FLAGS, 0600, c.trusted);
    EXPECT_EQ(opened.link_owner, c.link_owner);
    EXPECT_EQ(opened.error, c.error);
    EXPECT_EQ(opened.file.valid(), c.error == 0 && !c.link_owner);
    if (!c.made.empty()) {
      EXPECT_TRUE(exists(c.made));
    }
  }
  for (const char* refused : {"new-5", "new-6", "new-8", "new-9"}) {
    EXPECT_FALSE(exists(root_only + "/" + refused)) << refused;
  }
  EXPECT_EQ(area.read_file("root-only/core.log"), "precious");
}

// More links than the kernel itself would follow end the walk, however they are arranged.
TEST(GuardedOpen, FollowsABoundedNumberOfLinks) {
  const testing::TempDir area;
  area.make_directory("end");
  std::string previous = "end";
  for (int i = 0; i < MOST_LINKS_FOLLOWED + 1; ++i) {
    const std::string name = "link-" + std::to_string(i);
    area.make_link(name, previous);
    previous = name;
  }
  // The last link made is the start of a chain of 41 links; the one before it, of 40.
  const std::string longest = area.file(previous + "/file");
  const std::string allowed =
      area.file("link-" + std::to_string(MOST_LINKS_FOLLOWED - 1) + "/file");
  EXPECT_EQ(open_through_trusted_links(longest, FLAGS, 0600, ::geteuid()).error, ELOOP);
  GuardedOpen opened = open_through_trusted_links(allowed, FLAGS, 0600, ::geteuid());
  EXPECT_TRUE(opened.file.valid()) << opened.error;
  EXPECT_TRUE(exists(area.file("end/file")));
}

}  // namespace
}  // namespace vesk_service::platform
