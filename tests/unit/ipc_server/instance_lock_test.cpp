/*
 * Tests three things: how the lock folder is chosen from the user, the setting and the runtime
 * folder; how the lock file's name follows the socket's normalized path; and take_instance_lock.
 * take_instance_lock creates the folder and file, admits one holder per socket at a time, and
 * refuses folders and files that others could change. Rows that change ownership need root and are
 * passed over without it. Every refusal row works in a folder of its own, so one arrangement never
 * affects the next.
 */
#include "ipc_server/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace vesk_service::ipc_server {
namespace {

// Owner for the root-only rows; the expected messages quote this uid.
constexpr uid_t STRANGER = 4343;

// Creates the file with mode 0600 if it is missing; the returned descriptor is dropped at once.
void make_file(const std::string& path) {
  (void)platform::open_file(path, O_WRONLY | O_CREAT, 0600);
}

TEST(LockFolder, TheSettingThenRootsFolderThenTheUsersRuntimeFolder) {
  // The text names uid 501 because only the rows for user 501 are refused.
  const std::string refusal =
      "no folder for the lock of a service that does not run as root: set "
      "VESK_SERVICE_LOCK_DIR (or XDG_RUNTIME_DIR) to a folder of uid 501 that no one else can "
      "write";
  struct Case {
    uid_t user;
    const char* setting;
    const char* runtime;
    std::string chosen;  // empty: the refusal
  };
  // For root, any non-empty setting wins, and an unset or empty setting gives
  // run_state_folder()/vesk-service while the runtime folder is ignored. For 501, the setting
  // wins, then the runtime folder; empty strings count as unset, so the last two rows are refused.
  const Case cases[] = {
      {0, nullptr, "/run/user/0", platform::run_state_folder() + "/vesk-service"},
      {0, "", nullptr, platform::run_state_folder() + "/vesk-service"},
      {0, "/tmp/locks", nullptr, "/tmp/locks"},
      {501, "/tmp/locks", "/run/user/501", "/tmp/locks"},
      {501, nullptr, "/run/user/501", "/run/user/501"},
      {501, "", "", ""},
      {501, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.user) + " " + (c.setting ? c.setting : "-") + " " +
                 (c.runtime ? c.runtime : "-"));
    // nullptr stands for a variable that is not set at all, as distinct from one set to "".
    Result<std::string> folder = choose_lock_folder(c.user, c.setting, c.runtime);
    if (c.chosen.empty()) {
      ASSERT_FALSE(folder.ok());
      EXPECT_EQ(folder.error(), refusal);
    } else {
      ASSERT_TRUE(folder.ok()) << folder.error();
      EXPECT_EQ(folder.value(), c.chosen);
    }
  }
}

TEST(LockFolder, TheNameFollowsTheSocketNotItsSpelling) {
  Result<std::string> name = lock_file_name("/tmp/vesk-service.sock");
  ASSERT_TRUE(name.ok()) << name.error();
  // The first 16 digits of the SHA-256 of "/tmp/vesk-service.sock".
  EXPECT_EQ(name.value(), "vesk-service.sock.a188ff421edb3d40.lock");
  // Doubled slashes and "." segments are removed before hashing, so both spellings share one lock.
  EXPECT_EQ(lock_file_name("/tmp//./vesk-service.sock").value(), name.value());
  EXPECT_NE(lock_file_name("/tmp/other/vesk-service.sock").value(), name.value());
  const testing::TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // A relative socket name is resolved against the working directory before the name is made.
  EXPECT_EQ(lock_file_name("s.sock").value(), lock_file_name(dir.file("s.sock")).value());
  // Leaves the temporary folder before it is removed when dir goes out of scope.
  ASSERT_EQ(::chdir("/"), 0);
}

// The first taker holds it; a second, with another open of the same file, is told the address is
// in use until the first lets go.
TEST(InstanceLock, OneHolderAtATime) {
  const testing::TempDir dir;
  const std::string folder = dir.file("locks");
  const std::string socket = dir.file("service.sock");
  // The folder does not exist yet; taking the lock creates it.
  Result<platform::FileDescriptor> first = take_instance_lock(folder, socket);
  ASSERT_TRUE(first.ok()) << first.error();
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Neither the group nor others may write to the created folder.
  EXPECT_EQ(info.st_mode & 0022, 0u);
  const std::string file = folder + "/" + lock_file_name(socket).value();
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The lock file grants no permissions at all to the group or others.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  Result<platform::FileDescriptor> second = take_instance_lock(folder, socket);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), platform::error_text(EADDRINUSE));
  // Another socket's lock in the same folder is another lock.
  EXPECT_TRUE(take_instance_lock(folder, dir.file("other.sock")).ok());

  // Releasing the descriptor frees the lock, so the next take succeeds.
  first.value().reset();
  EXPECT_TRUE(take_instance_lock(folder, socket).ok());
  // The file stays behind for the next start.
  EXPECT_EQ(::lstat(file.c_str(), &info), 0);
}

// A folder or file that anyone but the service's user could change would let them remove the
// lock and start a second instance beside the first.
TEST(InstanceLock, WhatOthersCouldChangeIsRefused) {
  const testing::TempDir dir;
  const std::string socket = dir.file("service.sock");
  const std::string name = lock_file_name(socket).value();
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void(const std::string& folder)> arrange;
    std::string failure;  // with F for the folder, L for the lock file
  };
  const Case cases[] = {
      {"folder writable by others", false, [](const std::string& f) { ::chmod(f.c_str(), 0777); },
       "the lock folder F is writable by others"},
      {"folder writable by its group", false,
       [](const std::string& f) { ::chmod(f.c_str(), 0775); },
       "the lock folder F is writable by its group"},
      {"folder of another user", true,
       [](const std::string& f) { (void)::chown(f.c_str(), STRANGER, STRANGER); },
       "the lock folder F is owned by uid 4343"},
      {"lock file of another user", true,
       [&](const std::string& f) {
         make_file(f + "/" + name);
         (void)::chown((f + "/" + name).c_str(), STRANGER, STRANGER);
       },
       "the lock file L is owned by uid 4343"},
      {"lock file writable by others", false,
       [&](const std::string& f) {
         make_file(f + "/" + name);
         ::chmod((f + "/" + name).c_str(), 0606);
       },
       "the lock file L is writable by others"},
      {"lock file is a link", false,
       [&](const std::string& f) { (void)::symlink("/dev/null", (f + "/" + name).c_str()); },
       "the lock file L is a symbolic link"},
      {"folder is a file", false,
       [](const std::string& f) {
         ::rmdir(f.c_str());
         make_file(f);
       },
       "the lock folder F is not a folder"},
      {"lock file is a FIFO", false,
       [&](const std::string& f) { ::mkfifo((f + "/" + name).c_str(), 0600); },
       "the lock file L is not a regular file"},
  };
  // Counts only the rows that run, so each one gets a fresh folder named row-N.
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows that need root are passed over rather than failing the whole test.
    if (c.needs_root && !root) continue;
    const std::string folder = dir.make_directory("row-" + std::to_string(row++));
    ::chmod(folder.c_str(), 0755);
    c.arrange(folder);
    std::string failure = c.failure;
    // Only a space-padded F is a placeholder: the letter is replaced with the folder's path, and
    // letters inside words are left alone.
    if (const std::size_t at = failure.find(" F "); at != std::string::npos) {
      failure.replace(at + 1, 1, folder);
    }
    if (const std::size_t at = failure.find(" L "); at != std::string::npos) {
      failure.replace(at + 1, 1, folder + "/" + name);
    }
    Result<platform::FileDescriptor> lock = take_instance_lock(folder, socket);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error(), failure);
  }
  // A link in place of the folder is refused, not followed.
  const std::string real = dir.make_directory("real");
  // Creates "linked" as a symbolic link to the real folder.
  const std::string link = dir.make_link("linked", real);
  Result<platform::FileDescriptor> through_link = take_instance_lock(link, socket);
  ASSERT_FALSE(through_link.ok());
  // The refusal names the link's path, not its target.
  EXPECT_EQ(through_link.error(), "the lock folder " + link + " is a symbolic link");
}

}  // namespace
}  // namespace vesk_service::ipc_server
