#include "main/installer.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "main/installed_files.h"
#include "platform/platform.h"
#include "process/command.h"
#include "protocol/secret.h"
#include "text/utf8.h"

namespace vesk_service::installer {
namespace {

constexpr mode_t PROGRAM_MODE = 0755;
constexpr mode_t PLIST_MODE = 0644;

std::string domain_target() { return "system/" + std::string(SERVICE_LABEL); }

// Standard input on the null device and both outputs captured, so nothing a command prints
// reaches the terminal or the log.
process::Command quiet(std::string program, std::vector<std::string> arguments) {
  return process::Command{std::move(program), std::move(arguments), process::Stream::null_device(),
                          process::Stream::capture(), process::Stream::capture()};
}

// For the steps whose outcome does not change the result of install or uninstall.
void run_ignoring_outcome(const InstallTargets& targets, std::string program,
                          std::vector<std::string> arguments) {
  (void)process::run_helper(quiet(std::move(program), std::move(arguments)), targets.search_path);
}

SecretPlacement secret_placement(const InstallTargets& targets) {
  return SecretPlacement{targets.secret_path, targets.secret_owner, targets.built_in_secret,
                         targets.anchor};
}

}  // namespace

InstallTargets system_targets() {
  return InstallTargets{"/usr/local/bin",
                        "/Library/LaunchDaemons/" + std::string(SERVICE_LABEL) + ".plist",
                        std::string(protocol::SECRET_PATH),
                        process::default_search_path(),
                        secret_owner_for(std::getenv("SUDO_UID"), platform::console_user()),
                        protocol::default_secret_sources().built_in,
                        protocol::TrustAnchor{}};
}

bool user_exists(uid_t user) {
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  return getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr;
}

uid_t secret_owner_for(const char* sudo_uid, std::optional<uid_t> console_user,
                       const UserExists& exists) {
  if (sudo_uid != nullptr) {
    const std::string_view text(sudo_uid);
    uid_t uid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // The all-ones value means "no user" to the system calls that take one.
    if (error == std::errc{} && end == text.data() + text.size() && !text.empty() &&
        uid != static_cast<uid_t>(-1) && exists(uid)) {
      return uid;
    }
  }
  return console_user.value_or(0);
}

std::string install_path(const InstallTargets& targets) {
  return (std::filesystem::path(targets.bin_dir) / BINARY_NAME).string();
}

std::string property_list(std::string_view program) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>";
  text.append(SERVICE_LABEL);
  text.append(
      "</string>\n"
      "    <key>Program</key>\n"
      "    <string>");
  text.append(program);
  text.append(
      "</string>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>");
  text.append(LOG_PATH);
  text.append(
      "</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>");
  text.append(LOG_PATH);
  text.append(
      "</string>\n"
      "</dict>\n"
      "</plist>");
  return text;
}

Result<void> install(const InstallTargets& targets, const std::string& executable) {
  const std::string target = install_path(targets);
  const SecretPlacement secret_place = secret_placement(targets);
  // Before anything is written: a secret that cannot be placed safely stops the whole install.
  Result<void> safe = check_secret_place(secret_place);
  if (!safe.ok()) return fail(with_context("Write secret failed", safe.error()));

  std::error_code ignored;
  std::filesystem::create_directories(targets.bin_dir, ignored);
  Result<void> copied = copy_file(executable, target, PROGRAM_MODE);
  if (!copied.ok()) return fail(with_context("Copy binary failed", copied.error()));
  run_ignoring_outcome(targets, "chmod", {"755", target});

  Result<void> written = write_file(targets.plist_path, property_list(target), PLIST_MODE);
  if (!written.ok()) return fail(with_context("Write plist failed", written.error()));

  Result<void> secret = provide_secret(secret_place);
  if (!secret.ok()) return fail(with_context("Write secret failed", secret.error()));

  run_ignoring_outcome(targets, "launchctl", {"bootout", domain_target()});
  Result<process::Completion> bootstrap = process::run_helper(
      quiet("launchctl", {"bootstrap", "system", targets.plist_path}), targets.search_path);
  if (!bootstrap.ok()) return fail(with_context("launchctl bootstrap failed", bootstrap.error()));
  if (!bootstrap.value().succeeded()) {
    return fail(
        with_context("launchctl bootstrap error", text::to_valid_utf8(bootstrap.value().error)));
  }
  run_ignoring_outcome(targets, "launchctl", {"start", std::string(SERVICE_LABEL)});
  return {};
}

void uninstall(const InstallTargets& targets) {
  run_ignoring_outcome(targets, "launchctl", {"stop", std::string(SERVICE_LABEL)});
  run_ignoring_outcome(targets, "launchctl", {"bootout", domain_target()});
  ::unlink(targets.plist_path.c_str());
  ::unlink(install_path(targets).c_str());
  remove_secret(secret_placement(targets));
}

}  // namespace vesk_service::installer
