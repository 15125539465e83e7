/*
 * Copies the service executable into place, writes its job definition for launchd or systemd,
 * provides a shared secret, and removes all of them again. system_targets() picks the locations:
 * launchd paths by default, with the unit path and secret path swapped in for systemd. install()
 * checks that the secret can be placed before writing anything, then copies the binary, writes the
 * definition and places the secret, and loads the job last. Its first failure stops it with a
 * context prefix. uninstall() unloads the job before deleting anything and ignores every outcome.
 */
#include "main/installer.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "main/installed_files.h"
#include "main/launchd.h"
#include "main/systemd.h"
#include "platform/platform.h"
#include "process/command.h"
#include "protocol/secret.h"

namespace vesk_service::installer {
namespace {

constexpr mode_t PROGRAM_MODE = 0755;
constexpr mode_t DEFINITION_MODE = 0644;

// Gathers the fields that check_secret_place(), provide_secret() and remove_secret() share, so all
// three work on the same placement.
SecretPlacement secret_placement(const InstallTargets& targets) {
  return SecretPlacement{targets.secret_path, targets.secret_owner, targets.built_in_secret,
                         targets.anchor};
}

}  // namespace

InstallTargets system_targets(ServiceManager manager) {
  InstallTargets targets{manager,
                         "/usr/local/bin",
                         "/Library/LaunchDaemons/" + std::string(SERVICE_LABEL) + ".plist",
                         std::string(protocol::SECRET_PATH),
                         process::default_search_path(),
                         secret_owner_for(std::getenv("SUDO_UID"), platform::console_user()),
                         protocol::built_in_secret(),
                         protocol::TrustAnchor{}};
  if (manager == ServiceManager::Systemd) {
    targets.definition_path = "/etc/systemd/system/" + std::string(SYSTEMD_UNIT);
    targets.secret_path = std::string(protocol::SYSTEMD_SECRET_PATH);
  }
  return targets;
}

// getpwuid_r() reports no entry as success with a null result. An entry too large for the
// 4096-byte buffer fails, and counts as no such user.
bool user_exists(uid_t user) {
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  return getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr;
}

// SUDO_UID counts only when the whole non-empty text parses as a uid, it is not the all-ones
// value, and that user exists. Otherwise the console user is used, else root. "501" for an
// existing user gives 501; "501x" stops the parse early and falls through.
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

Result<void> install(const InstallTargets& targets, const std::string& executable) {
  const std::string target = install_path(targets);
  const SecretPlacement secret_place = secret_placement(targets);
  // Before anything is written: a secret that cannot be placed safely stops the whole install.
  Result<void> safe = check_secret_place(secret_place);
  if (!safe.ok()) return fail(with_context("Write secret failed", safe.error()));

  // An error here is dropped; the copy that follows is what reports failure.
  std::error_code ignored;
  std::filesystem::create_directories(targets.bin_dir, ignored);
  Result<void> copied = copy_file(executable, target, PROGRAM_MODE);
  if (!copied.ok()) return fail(with_context("Copy binary failed", copied.error()));
  run_ignoring_outcome("chmod", {"755", target}, targets.search_path);

  const ManagerSteps& manager = steps_for(targets.manager);
  Result<void> written = write_file(
      targets.definition_path, manager.definition(target, targets.secret_path), DEFINITION_MODE);
  if (!written.ok()) return fail(with_context(manager.definition_failure(), written.error()));

  Result<void> secret = provide_secret(secret_place);
  if (!secret.ok()) return fail(with_context("Write secret failed", secret.error()));

  // Loading comes last, so the job starts only once its program, definition and secret are all in
  // place.
  return manager.load(targets.definition_path, targets.search_path);
}

void uninstall(const InstallTargets& targets) {
  const ManagerSteps& manager = steps_for(targets.manager);
  manager.unload(targets.search_path);
  ::unlink(targets.definition_path.c_str());
  manager.forget(targets.search_path);
  ::unlink(install_path(targets).c_str());
  remove_secret(secret_placement(targets));
}

}  // namespace vesk_service::installer
