#include "protocol/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace vesk_service::protocol {
namespace {

constexpr const char* VALID = "unit-test-secret-28-chars-ok";
constexpr const char* OTHER = "another-secret-of-28-chars!!";

// A directory holding the secret file in whatever state a row needs.
class SecretFile {
 public:
  std::string path() const { return dir_.file("shared-secret"); }
  void write(const std::string& content, mode_t mode) const {
    dir_.write_file("shared-secret", content);
    ::chmod(path().c_str(), mode);
  }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
};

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
    Result<FoundSecret> read = read_secret_file(file.path());
    if (c.refusal.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read.value().secret.text(), secret);
      // The file's owner is whom the service serves besides root.
      EXPECT_EQ(read.value().owner, ::geteuid());
      continue;
    }
    ASSERT_FALSE(read.ok());
    std::string expected = c.refusal;
    expected.replace(expected.find('P'), 1, file.path());
    EXPECT_EQ(read.error(), expected);
    EXPECT_EQ(read.error().find("secret-28"), std::string::npos);
  }
}

TEST(SecretSources, EnvironmentThenFileThenBuiltIn) {
  struct Case {
    const char* name;
    const char* environment;
    const char* file;  // written with mode 0600; nullptr: no file
    bool file_is_link;
    std::string_view built_in;
    std::string outcome;  // the secret found, or the refusal ("P" for the path)
    bool owned;           // found in a file, so with an owner
  };
  const Case cases[] = {
      {"environment first", OTHER, VALID, false, "", OTHER, false},
      {"a malformed variable is refused", "short", VALID, false, "",
       "VESK_SERVICE_SECRET must be exactly 28 characters long (it has 5)", false},
      {"variable of control characters", "unit-test-secret-28-chars-\x7f!", nullptr, false, "",
       "VESK_SERVICE_SECRET must consist of printable ASCII characters only", false},
      {"then the file", nullptr, VALID, false, OTHER, VALID, true},
      {"then the built-in value", nullptr, nullptr, false, OTHER, OTHER, false},
      {"a refused file does not give way", nullptr, VALID, true, OTHER,
       "the shared secret file P is a symbolic link", false},
      {"nothing at all", nullptr, nullptr, false, "",
       "no shared secret: VESK_SERVICE_SECRET is not set and P cannot be read: " +
           platform::error_text(ENOENT),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretFile file;
    if (c.file != nullptr && c.file_is_link) {
      file.dir().write_file("real", c.file);
      ::chmod(file.dir().file("real").c_str(), 0600);
      file.dir().make_link("shared-secret", file.dir().file("real"));
    } else if (c.file != nullptr) {
      file.write(c.file, 0600);
    }
    Result<FoundSecret> found = find_secret(SecretSources{c.environment, file.path(), c.built_in});
    std::string expected = c.outcome;
    if (const std::size_t at = expected.find(" P "); at != std::string::npos) {
      expected.replace(at + 1, 1, file.path());
    }
    EXPECT_EQ(found.ok() ? std::string(found.value().secret.text()) : found.error(), expected);
    EXPECT_EQ(found.ok() && found.value().owner.has_value(), c.owned);
  }
}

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
    EXPECT_EQ(default_secret_sources().file_path, c.file_path);
  }
  ::unsetenv("VESK_SERVICE_SECRET_FILE");
}

TEST(SecretSources, TheVariableLeavesTheEnvironment) {
  ASSERT_EQ(::setenv("VESK_SERVICE_SECRET", VALID, 1), 0);
  forget_secret_in_environment();
  EXPECT_EQ(std::getenv("VESK_SERVICE_SECRET"), nullptr);
}

TEST(SecretFile, GeneratedSecretsArePrintableAndFresh) {
  Result<Secret> first = generate_secret();
  Result<Secret> second = generate_secret();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(check_secret(first.value().text()).ok());
  EXPECT_NE(first.value().text(), second.value().text());
}

}  // namespace
}  // namespace vesk_service::protocol
