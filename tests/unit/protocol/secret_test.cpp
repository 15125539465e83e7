/*
 * Checks how the shared secret is found and vetted. read_secret_file walks from a TrustAnchor down
 * to the file and refuses links, folders others may write, non-regular files, modes open to group
 * or others, and ACL entries that let others in. It also refuses contents other than 28 printable
 * ASCII characters, and on success returns the secret with the file's owner. find_secret tries
 * VESK_SERVICE_SECRET, then the file, then a fallback file, then a built-in value; a file that is
 * there but refused, or cannot be looked at, ends the search instead of giving way. Cases needing
 * root print a note and are skipped otherwise.
 */
#include "protocol/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "platform/platform.h"
#include "support/acl.h"
#include "support/as_user.h"
#include "support/temp_dir.h"

namespace vesk_service::protocol {
namespace {

// Both are 28 printable characters and they differ, so an outcome shows which source supplied it.
constexpr const char* VALID = "unit-test-secret-28-chars-ok";
constexpr const char* OTHER = "another-secret-of-28-chars!!";

// A directory holding the secret file in whatever state a row needs. The chain of trust starts
// at the directory, which belongs to whoever runs the tests.
class SecretFile {
 public:
  // The secret's path inside this fixture's own temporary directory.
  std::string path() const { return dir_.file("shared-secret"); }
  // The chain starts at the temporary directory, which the effective user running the test owns.
  TrustAnchor anchor() const { return TrustAnchor{dir_.path(), ::geteuid()}; }
  // Writes the content and then sets the mode explicitly, so the result does not depend on the
  // umask.
  void write(const std::string& content, mode_t mode) const {
    dir_.write_file("shared-secret", content);
    ::chmod(path().c_str(), mode);
  }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
};

// Each case arranges the file in a fresh directory. An empty refusal means the read must succeed
// with the exact secret and the test user as owner. Group or other bits are refused even when they
// only grant execute (0751), while owner-only 0400 passes. At most one trailing line feed is
// dropped, so two give 29 characters, and the reported count for a 5000-byte file stops at 256.
TEST(SecretFile, RefusalsNameThePathAndTheFaultButNeverTheValue) {
  struct Case {
    const char* name;
    std::function<void(const SecretFile&)> arrange;
    std::string refusal;  // "P" stands for the path; empty when the secret is accepted
  };
  const std::string secret = VALID;
  const Case cases[] = {
      {"missing", [](const SecretFile&) {}, "P cannot be read: " + platform::error_text(ENOENT)},
      {"symbolic link",
       [&](const SecretFile& file) {
         file.dir().write_file("real", secret);
         ::chmod(file.dir().file("real").c_str(), 0600);
         file.dir().make_link("shared-secret", file.dir().file("real"));
       },
       "the shared secret file P is a symbolic link"},
      {"directory", [](const SecretFile& file) { file.dir().make_directory("shared-secret"); },
       "the shared secret file P is not a regular file"},
      {"fifo", [](const SecretFile& file) { ::mkfifo(file.path().c_str(), 0600); },
       "the shared secret file P is not a regular file"},
      {"group-readable", [&](const SecretFile& file) { file.write(secret, 0640); },
       "the shared secret file P is open to group or others (mode 0640); only its owner may read "
       "it (chmod 600)"},
      {"world-readable", [&](const SecretFile& file) { file.write(secret, 0604); },
       "the shared secret file P is open to group or others (mode 0604); only its owner may read "
       "it (chmod 600)"},
      {"executable by all", [&](const SecretFile& file) { file.write(secret, 0751); },
       "the shared secret file P is open to group or others (mode 0751); only its owner may read "
       "it (chmod 600)"},
      {"too short", [&](const SecretFile& file) { file.write(secret.substr(1), 0600); },
       "the shared secret file P must be exactly 28 characters long (it has 27)"},
      {"two line feeds", [&](const SecretFile& file) { file.write(secret + "\n\n", 0600); },
       "the shared secret file P must be exactly 28 characters long (it has 29)"},
      {"large", [](const SecretFile& file) { file.write(std::string(5000, 'x'), 0600); },
       "the shared secret file P must be exactly 28 characters long (it has 256)"},
      {"not printable",
       [&](const SecretFile& file) { file.write(secret.substr(1) + "\x01", 0600); },
       "the shared secret file P must consist of printable ASCII characters only"},
      {"valid", [&](const SecretFile& file) { file.write(secret, 0600); }, ""},
      {"valid, read-only", [&](const SecretFile& file) { file.write(secret, 0400); }, ""},
      {"valid with a line feed", [&](const SecretFile& file) { file.write(secret + "\n", 0600); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretFile file;
    c.arrange(file);
    Result<FoundSecret> read = read_secret_file(file.path(), file.anchor());
    if (c.refusal.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read.value().secret.text(), secret);
      // The file's owner is whom the service serves besides root.
      EXPECT_EQ(read.value().owner, ::geteuid());
      continue;
    }
    ASSERT_FALSE(read.ok());
    std::string expected = c.refusal;
    // The first capital P in the expected text is swapped for the real path.
    expected.replace(expected.find('P'), 1, file.path());
    EXPECT_EQ(read.error(), expected);
    // "secret-28" is part of VALID, so its absence shows that no refusal quotes the file's
    // content, not even the 27-character case.
    EXPECT_EQ(read.error().find("secret-28"), std::string::npos);
  }
}

// Every folder from the anchor down must be its owner's alone; the file itself may belong to
// anyone, who is then whom the service serves besides root, and may have other names.
TEST(SecretFile, TheFoldersAboveItMustBeRootsAlone) {
  // Cases that chown to another uid need root and are skipped otherwise.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const testing::TempDir&)> arrange;  // given a/b/shared-secret, valid
    std::string outcome;  // "served" or the refusal ("R" for the anchor)
    uid_t owner = 0;      // of a secret served; the test's user unless set
  };
  // Moves a path aside to a ".real" name and puts a symbolic link to it under the old name, so the
  // path still resolves, but through a link.
  const auto relink = [](const testing::TempDir& dir, const std::string& name) {
    std::filesystem::rename(dir.file(name), dir.file(name + ".real"));
    dir.make_link(name, dir.file(name + ".real"));
  };
  // A refused folder is named by its path below the anchor, each level being checked. A plain file
  // where a folder should be surfaces as ENOTDIR. A hard link elsewhere does not stop the secret
  // from being served.
  const Case cases[] = {
      {"as made", false, [](const testing::TempDir&) {}, "served"},
      {"first folder a link", false, [&](const testing::TempDir& d) { relink(d, "a"); },
       "cannot be trusted: R/a is a symbolic link"},
      {"second folder a link", false, [&](const testing::TempDir& d) { relink(d, "a/b"); },
       "cannot be trusted: R/a/b is a symbolic link"},
      {"the file a link", false, [&](const testing::TempDir& d) { relink(d, "a/b/shared-secret"); },
       "is a symbolic link"},
      {"folder writable by others", false,
       [](const testing::TempDir& d) { ::chmod(d.file("a/b").c_str(), 0757); },
       "cannot be trusted: R/a/b is writable by others"},
      {"parent writable by its group", false,
       [](const testing::TempDir& d) { ::chmod(d.file("a").c_str(), 0775); },
       "cannot be trusted: R/a is writable by its group"},
      {"anchor writable by others", false,
       [](const testing::TempDir& d) { ::chmod(d.path().c_str(), 0777); },
       "cannot be trusted: R is writable by others"},
      {"a folder is a file", false,
       [](const testing::TempDir& d) {
         std::filesystem::remove_all(d.file("a/b"));
         d.write_file("a/b", "");
       },
       "cannot be read: " + platform::error_text(ENOTDIR)},
      {"the file has a second name", false,
       [](const testing::TempDir& d) {
         ::link(d.file("a/b/shared-secret").c_str(), d.file("second-name").c_str());
       },
       "served"},
      {"folder of another user", true,
       [](const testing::TempDir& d) { ::chown(d.file("a").c_str(), 65534, 65534); },
       "cannot be trusted: R/a is owned by uid 65534"},
      {"file of another user", true,
       [](const testing::TempDir& d) { ::chown(d.file("a/b/shared-secret").c_str(), 4242, 0); },
       "served", 4242},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      std::cout << "skipped: " << c.name << " needs root to give files away\n";
      continue;
    }
    testing::TempDir dir;
    dir.make_directory("a");
    dir.make_directory("a/b");
    ::chmod(dir.file("a").c_str(), 0755);
    ::chmod(dir.file("a/b").c_str(), 0755);
    dir.write_file("a/b/shared-secret", VALID);
    ::chmod(dir.file("a/b/shared-secret").c_str(), 0600);
    c.arrange(dir);
    const std::string path = dir.file("a/b/shared-secret");
    Result<FoundSecret> read = read_secret_file(path, TrustAnchor{dir.path(), ::geteuid()});
    if (c.outcome == "served") {
      ASSERT_TRUE(read.ok()) << read.error();
      // An owner of 0 in a case means the test's own user is expected.
      EXPECT_EQ(read.value().owner, c.owner != 0 ? c.owner : ::geteuid());
      continue;
    }
    std::string expected = c.outcome;
    if (const std::size_t at = expected.find('R'); at != std::string::npos) {
      expected.replace(at, 1, dir.path());
    }
    // Only "cannot be read" errors come without the "the shared secret file " lead-in; every other
    // outcome is expected after the path.
    const std::string prefix =
        expected.starts_with("cannot be read") ? "" : "the shared secret file ";
    EXPECT_EQ(read.ok() ? "served" : read.error(), prefix + path + " " + expected);
  }
}

// The file's ACL may let nobody but its owner read or write it, and its folders' ACLs nobody but
// root write them; what the mask takes away is not granted, and the mask alone grants nothing.
TEST(SecretFile, AnAclThatLetsAnotherUserInIsRefused) {
  // The owner's uid as text, for an ACL entry that names the owner and so lets nobody else in.
  const std::string owner = std::to_string(::geteuid());
  struct Case {
    const char* name;
    const char* on;       // "file" or "folder": the secret file, or the folder a above it
    std::string entries;  // for setfacl -m
    std::string outcome;  // "served" or the refusal after "the shared secret file P "
  };
  // The mask limits named entries, so u:4343:r with m::- grants nothing and the file is served. A
  // g::r entry raises the group bits the mode shows, so that file is refused as mode 0640. Folder
  // entries are refused only when they grant write.
  const Case cases[] = {
      {"a named user with read", "file", "u:4343:r", "lets uid 4343 read through an ACL"},
      {"a named user with write", "file", "u:4343:w", "lets uid 4343 write through an ACL"},
      {"a named group with read", "file", "g:4343:r", "lets group 4343 read through an ACL"},
      {"the owner by name", "file", "u:" + owner + ":rw", "served"},
      {"a named user with read whose mask takes it away", "file", "u:4343:r,m::-", "served"},
      {"a mask only", "file", "m::rw", "served"},
      {"the owning group reading through its own entry", "file", "g::r,u:" + owner + ":r",
       "is open to group or others (mode 0640); only its owner may read it (chmod 600)"},
      {"a named user with write on a folder above", "folder", "u:4343:rwx",
       "cannot be trusted: R/a lets uid 4343 write through an ACL"},
      {"a named group with write on a folder above", "folder", "g:4343:rwx",
       "cannot be trusted: R/a lets group 4343 write through an ACL"},
      {"a named user who may only read a folder above", "folder", "u:4343:r-x", "served"},
      {"a mask only on a folder above", "folder", "m::rwx", "served"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ::chmod(dir.make_directory("a").c_str(), 0755);
    dir.write_file("a/shared-secret", VALID);
    const std::string path = dir.file("a/shared-secret");
    ::chmod(path.c_str(), 0600);
    // Each case puts its entries on either the secret itself or its folder a.
    const std::string target = std::string(c.on) == "file" ? path : dir.file("a");
    // Where ACLs cannot be set, set_acl returns a reason and the test is skipped with it.
    if (auto reason = testing::set_acl(target, c.entries)) GTEST_SKIP() << *reason;
    Result<FoundSecret> read = read_secret_file(path, TrustAnchor{dir.path(), ::geteuid()});
    std::string expected = c.outcome;
    // Only folder refusals carry R. A "served" outcome is compared bare, and the rest after the
    // file's path.
    if (expected.starts_with("cannot be trusted: R")) {
      expected.replace(expected.find('R'), 1, dir.path());
    }
    EXPECT_EQ(read.ok() ? "served" : read.error(),
              expected == "served" ? expected : "the shared secret file " + path + " " + expected);
  }
}

// The order holds even where a later source is valid. A set variable wins over a good file, and a
// malformed one is refused rather than passed over, as is a symbolic-link file despite a built-in
// value. Printable means 0x20 through 0x7E: a space or tilde is accepted, 0x1F and 0x7F are
// refused. owned is true only when the secret came from the file or the fallback file. With
// nothing anywhere, the refusal names the variable and the file's error, and adds the fallback
// when there is one.
TEST(SecretSources, EnvironmentThenFileThenBuiltIn) {
  struct Case {
    const char* name;
    const char* environment;
    const char* file;  // written with mode 0600; nullptr: no file
    bool file_is_link;
    std::string_view built_in;
    std::string outcome;  // the secret found, or the refusal ("P" for the path, "F" the fallback)
    bool owned;           // found in a file, so with an owner
    const char* fallback = nullptr;  // written to the fallback file; nullptr: none there
    bool with_fallback = false;      // whether there is a fallback file to try
  };
  const Case cases[] = {
      {"environment first", OTHER, VALID, false, "", OTHER, false},
      {"a malformed variable is refused", "short", VALID, false, "",
       "VESK_SERVICE_SECRET must be exactly 28 characters long (it has 5)", false},
      {"variable of control characters", "unit-test-secret-28-chars-\x7f!", nullptr, false, "",
       "VESK_SERVICE_SECRET must consist of printable ASCII characters only", false},
      {"the control character just below the space", "unit-test-secret-28-chars-\x1f!", nullptr,
       false, "", "VESK_SERVICE_SECRET must consist of printable ASCII characters only", false},
      {"printable ASCII from the space to the tilde", " unit-test-secret-28-chars-~", nullptr,
       false, "", " unit-test-secret-28-chars-~", false},
      {"then the file", nullptr, VALID, false, OTHER, VALID, true},
      {"then the built-in value", nullptr, nullptr, false, OTHER, OTHER, false},
      {"a refused file does not give way", nullptr, VALID, true, OTHER,
       "the shared secret file P is a symbolic link", false},
      {"nothing at all", nullptr, nullptr, false, "",
       "no shared secret: VESK_SERVICE_SECRET is not set and P cannot be read: " +
           platform::error_text(ENOENT),
       false},
      {"the fallback when the file is missing", nullptr, nullptr, false, "", OTHER, true, OTHER,
       true},
      {"the file before the fallback", nullptr, VALID, false, "", VALID, true, OTHER, true},
      {"the fallback before the built-in value", nullptr, nullptr, false, VALID, OTHER, true, OTHER,
       true},
      {"nothing in either place", nullptr, nullptr, false, "",
       "no shared secret: VESK_SERVICE_SECRET is not set and P cannot be read: " +
           platform::error_text(ENOENT) + "; nor can F",
       false, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretFile file;
    // A link case writes a valid secret to the link's target, so the refusal can only come from
    // the link itself.
    if (c.file != nullptr && c.file_is_link) {
      file.dir().write_file("real", c.file);
      ::chmod(file.dir().file("real").c_str(), 0600);
      file.dir().make_link("shared-secret", file.dir().file("real"));
    } else if (c.file != nullptr) {
      file.write(c.file, 0600);
    }
    const std::string fallback = file.dir().file("fallback-secret");
    if (c.fallback != nullptr) {
      file.dir().write_file("fallback-secret", c.fallback);
      ::chmod(fallback.c_str(), 0600);
    }
    // An empty fallback path stands for no fallback to try.
    Result<FoundSecret> found = find_secret(SecretSources{
        c.environment, file.path(), c.with_fallback ? fallback : "", c.built_in, file.anchor()});
    std::string expected = c.outcome;
    // The placeholder is a lone P with a blank on each side; at + 1 skips the leading blank.
    if (const std::size_t at = expected.find(" P "); at != std::string::npos) {
      expected.replace(at + 1, 1, file.path());
    }
    // F only ever comes last in the expected text.
    if (expected.ends_with(" F")) expected.replace(expected.size() - 1, 1, fallback);
    EXPECT_EQ(found.ok() ? std::string(found.value().secret.text()) : found.error(), expected);
    EXPECT_EQ(found.ok() && found.value().owner.has_value(), c.owned);
  }
}

// A secret file that is there but cannot be looked at may be one someone tampered with: it is
// refused with its own error, and neither the fallback file nor the built-in value stands in.
TEST(SecretSources, APathThatCannotBeLookedAtIsRefusedNotPassedOver) {
  // A valid fallback file and a built-in value are both at hand, yet the outcome must be the bare
  // "cannot be read" error for the path under test.
  struct Case {
    const char* name;
    bool needs_root;
    std::function<std::string(const testing::TempDir&)> arrange;  // returns the file's path
    uid_t reader;                                                 // who looks
    int error;
  };
  const Case cases[] = {
      {"a file where a folder should be", false,
       [](const testing::TempDir& d) {
         d.write_file("plain", "");
         return d.file("plain/shared-secret");
       },
       ::geteuid(), ENOTDIR},
      {"a loop of links", false,
       [](const testing::TempDir& d) {
         // A link pointing to itself gives ELOOP when the path runs through it.
         d.make_link("loop", d.file("loop"));
         return d.file("loop/shared-secret");
       },
       ::geteuid(), ELOOP},
      {"a folder the reader may not enter", true,
       [](const testing::TempDir& d) {
         ::chmod(d.path().c_str(), 0755);
         ::chmod(d.make_directory("closed").c_str(), 0700);
         return d.file("closed/shared-secret");
       },
       4242, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped: " << c.name << " needs root to look as another user\n";
      continue;
    }
    SecretFile fallback;
    fallback.write(OTHER, 0600);
    testing::TempDir dir;
    const std::string path = c.arrange(dir);
    // In order: no variable value, the path under test, the valid fallback, OTHER as the built-in
    // value, and the fallback's anchor.
    const SecretSources sources{nullptr, path, fallback.path(), OTHER, fallback.anchor()};
    const auto look = [&] {
      Result<FoundSecret> found = find_secret(sources);
      return found.ok() ? std::string(found.value().secret.text()) : found.error();
    };
    // testing::as_user runs the lookup as another uid, which is why that case needs root.
    const std::string outcome = c.reader == ::geteuid() ? look() : testing::as_user(c.reader, look);
    EXPECT_EQ(outcome, path + " cannot be read: " + platform::error_text(c.error));
  }
}

// An unset or empty VESK_SERVICE_SECRET_FILE leaves the default SECRET_PATH. A non-empty one names
// the file, and then no fallback path is set.
TEST(SecretSources, TheFileSettingNamesTheFile) {
  struct Case {
    const char* setting;  // nullptr: unset
    std::string file_path;
  };
  const Case cases[] = {
      {nullptr, std::string(SECRET_PATH)},
      {"", std::string(SECRET_PATH)},
      {"/etc/elsewhere/secret", "/etc/elsewhere/secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "unset" : c.setting);
    if (c.setting == nullptr) {
      ::unsetenv("VESK_SERVICE_SECRET_FILE");
    } else {
      ::setenv("VESK_SERVICE_SECRET_FILE", c.setting, 1);
    }
    const SecretSources sources = default_secret_sources();
    EXPECT_EQ(sources.file_path, c.file_path);
    // Only where no file is named does the place of a systemd install come in (on Linux).
    if (c.setting != nullptr && c.setting[0] != '\0') {
      EXPECT_EQ(sources.fallback_path, "");
    } else {
      EXPECT_TRUE(sources.fallback_path.empty() || sources.fallback_path == SYSTEMD_SECRET_PATH)
          << sources.fallback_path;
    }
  }
  ::unsetenv("VESK_SERVICE_SECRET_FILE");
}

// A built-in value ships in every client of the build, so anybody may hold it: the sources the
// service (and the client library) look in never hold it, and without it nothing stands in for a
// missing file.
TEST(SecretSources, TheDefaultSourcesHoldNoBuiltInValue) {
  // default_secret_sources carries no built-in value, so a missing file is covered only while a
  // value is put in by hand.
  const SecretSources service = default_secret_sources();
  EXPECT_EQ(service.built_in, "");

  SecretFile missing;
  SecretSources with_value = service;
  with_value.file_path = missing.path();
  with_value.fallback_path.clear();
  with_value.anchor = missing.anchor();
  with_value.built_in = VALID;
  // No variable value is given, so only the missing file and the built-in value remain.
  with_value.environment = nullptr;
  EXPECT_TRUE(find_secret(with_value).ok());
  with_value.built_in = service.built_in;
  Result<FoundSecret> found = find_secret(with_value);
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().starts_with("no shared secret: ")) << found.error();
}

// A secret with no owner came from no file and is served whatever the uid. A file's secret is
// served by root (0) or by its owner, and any other uid gets a refusal naming both uids.
TEST(SecretSources, AServiceThatIsNotRootServesOnlyItsOwnFile) {
  struct Case {
    std::optional<uid_t> owner;
    uid_t service_user;
    std::string outcome;
  };
  const Case cases[] = {
      {std::nullopt, 502, "served"},
      {501, 0, "served"},
      {501, 501, "served"},
      {501, 502,
       "the shared secret file /s belongs to uid 501, but the service runs as uid 502; run it as "
       "root or as that user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // The secret, the file's owner, and the path, which is set here only when there is an owner.
    const FoundSecret found{Secret(VALID), c.owner, c.owner ? "/s" : ""};
    Result<void> checked = check_service_user(found, c.service_user);
    EXPECT_EQ(checked.ok() ? "served" : checked.error(), c.outcome);
  }
}

// forget_secret_in_environment must remove both the secret and the file setting.
TEST(SecretSources, TheVariablesLeaveTheEnvironment) {
  ASSERT_EQ(::setenv("VESK_SERVICE_SECRET", VALID, 1), 0);
  ASSERT_EQ(::setenv("VESK_SERVICE_SECRET_FILE", "/etc/elsewhere/secret", 1), 0);
  forget_secret_in_environment();
  EXPECT_EQ(std::getenv("VESK_SERVICE_SECRET"), nullptr);
  EXPECT_EQ(std::getenv("VESK_SERVICE_SECRET_FILE"), nullptr);
}

// The environment's copy of the secret is overwritten before it leaves: unsetting alone would
// leave the bytes in memory for a core dump to show.
TEST(SecretSources, TheSecretsBytesInTheEnvironmentAreWiped) {
  // putenv places this array itself in the environment without copying it, so after forgetting,
  // its value bytes can still be read here. static keeps it alive for as long as the environment
  // may point to it.
  static char entry[] = "VESK_SERVICE_SECRET=a-secret-to-wipe";
  const std::size_t name_length = std::strlen("VESK_SERVICE_SECRET=");
  ASSERT_EQ(::putenv(entry), 0);
  forget_secret_in_environment();
  EXPECT_EQ(std::getenv("VESK_SERVICE_SECRET"), nullptr);
  // sizeof counts the terminating NUL, hence the minus one. What remains is the value's length,
  // and every byte of it must now be zero.
  const std::string value(entry + name_length, sizeof entry - 1 - name_length);
  EXPECT_EQ(value, std::string(value.size(), '\0'));
}

// Two fresh secrets must each pass check_secret and must differ from each other.
TEST(SecretFile, GeneratedSecretsArePrintableAndFresh) {
  Result<Secret> first = generate_secret();
  Result<Secret> second = generate_secret();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(check_secret(first.value().text()).ok());
  EXPECT_NE(first.value().text(), second.value().text());
}

}  // namespace
}  // namespace vesk_service::protocol
