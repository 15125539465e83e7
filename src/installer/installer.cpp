/*
 * Builds the targets of a real install and drives install and uninstall over them. install works
 * in two passes: first it opens the program's folder, the definition's folder and the secret's
 * place for checking only, so a failed check leaves nothing made or written; then it creates
 * missing folders, copies the executable, writes the job definition, provides the secret and has
 * the manager load the job. The program's folder may also be owned by the user the install is for,
 * while the definition's may not. uninstall runs the manager's steps around deleting the
 * definition and ignores every outcome.
 */
#include "installer/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "installer/installed_files.h"
#include "platform/platform.h"
#include "platform/user_database.h"
#include "process/command.h"
#include "protocol/built_in_secret.h"
#include "protocol/install_locations.h"
#include "protocol/secret.h"

namespace vesk_service::installer {
namespace {

// Writable by the owner alone, readable and runnable by everyone, since the manager runs the
// program from here.
constexpr mode_t PROGRAM_MODE = 0755;
// Readable by everyone, writable by the owner alone.
constexpr mode_t DEFINITION_MODE = 0644;

using platform::FileDescriptor;

// Who may own and write the folders above a program that root runs or a file it reads: root, the
// groups the targets name, and `other_owner` when there is one.
protocol::TrustAnchor trust_for(const InstallTargets& targets, std::optional<uid_t> other_owner) {
  // Starts from the targets' anchor and overrides the two fields, so the caller's other_owner
  // replaces whatever the anchor held; nullopt leaves root as the only owner.
  protocol::TrustAnchor trust = targets.anchor;
  trust.other_owner = other_owner;
  trust.writing_groups = targets.writing_groups;
  return trust;
}

// One placement for check_secret_place, provide_secret and remove_secret, so all three work on the
// same path, owner and value.
SecretPlacement secret_placement(const InstallTargets& targets) {
  return SecretPlacement{targets.secret_path, targets.secret_owner, targets.built_in_secret,
                         targets.anchor};
}

}  // namespace

InstallTargets system_targets(ServiceManager manager) {
  // getenv gives nullptr when SUDO_UID is not set, which secret_owner_for treats as no sudo user.
  const uid_t user = secret_owner_for(std::getenv("SUDO_UID"), platform::console_user());
  const protocol::InstallLocations locations = protocol::install_locations(manager);
  return InstallTargets{manager,
                        locations.program_folder,
                        locations.definition,
                        locations.secret,
                        process::default_search_path(),
                        user,
                        protocol::built_in_secret(),
                        protocol::TrustAnchor{},
                        protocol::writing_groups_for(user)};
}

bool user_exists(uid_t user) { return platform::system_user_database().user(user).has_value(); }

uid_t secret_owner_for(const char* sudo_uid, std::optional<uid_t> console_user,
                       const UserExists& exists) {
  if (sudo_uid != nullptr) {
    const std::string_view text(sudo_uid);
    uid_t uid = 0;
    // The whole text must be digits: "501" gives 501, while "501x" stops at the x so end falls
    // short of the text's end, "" fails to parse, and a number too large for uid_t fails as out of
    // range.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // The all-ones value means "no user" to the system calls that take one.
    if (error == std::errc{} && end == text.data() + text.size() && !text.empty() &&
        uid != static_cast<uid_t>(-1) && exists(uid)) {
      return uid;
    }
  }
  // With no usable SUDO_UID and no console user the install is for uid 0, root.
  return console_user.value_or(0);
}

std::string install_path(const InstallTargets& targets) {
  // Joins with a separator only where bin_dir lacks a trailing one.
  return (std::filesystem::path(targets.bin_dir) / protocol::PROGRAM_NAME).string();
}

Result<void> install(const InstallTargets& targets, const std::string& executable) {
  const ManagerSteps& manager = steps_for(targets.manager);
  const std::string definition_failure(manager.definition_failure());
  const protocol::TrustAnchor program_trust = trust_for(targets, targets.secret_owner);
  const protocol::TrustAnchor definition_trust = trust_for(targets, std::nullopt);
  const std::string definition_folder =
      std::filesystem::path(targets.definition_path).parent_path().string();
  // The same placement is checked now and provided later, after the program and definition are in
  // place.
  const SecretPlacement secret_place = secret_placement(targets);
  // Before anything is written: a folder above a file root runs or trusts that someone else could
  // change stops the whole install.
  Result<FileDescriptor> checked =
      protocol::open_trusted_folder(targets.bin_dir, program_trust, protocol::MissingFolder::Stop);
  if (!checked.ok()) return fail(with_context("Copy binary failed", checked.error()));
  // Reuses `checked`; each descriptor is only needed long enough to prove the folder passes.
  checked = protocol::open_trusted_folder(definition_folder, definition_trust,
                                          protocol::MissingFolder::Stop);
  if (!checked.ok()) return fail(with_context(definition_failure, checked.error()));
  // A missing folder or a link at the secret folder's place passes here; provide_secret later
  // replaces it with a real folder.
  Result<void> safe = check_secret_place(secret_place);
  if (!safe.ok()) return fail(with_context("Write secret failed", safe.error()));

  // The same folder again, now with Create so missing folders are made; the copy goes through this
  // descriptor, so it lands in the folder just checked rather than in one found again by path.
  Result<FileDescriptor> bin = protocol::open_trusted_folder(targets.bin_dir, program_trust,
                                                             protocol::MissingFolder::Create);
  if (!bin.ok()) return fail(with_context("Copy binary failed", bin.error()));
  // copy_file renames a finished private file over the old one, so an install run from the
  // installed executable still reads a whole source.
  Result<void> copied =
      copy_file(executable, bin.value().get(), std::string(protocol::PROGRAM_NAME), PROGRAM_MODE);
  if (!copied.ok()) return fail(with_context("Copy binary failed", copied.error()));

  const std::string target = install_path(targets);
  // The launchd definition ignores the secret path; the systemd unit puts it into the service's
  // environment.
  Result<void> written = write_file(
      targets.definition_path, manager.definition(target, targets.secret_path), DEFINITION_MODE);
  if (!written.ok()) return fail(with_context(definition_failure, written.error()));

  Result<void> secret = provide_secret(secret_place);
  if (!secret.ok()) return fail(with_context("Write secret failed", secret.error()));

  // load's own failure text, such as "launchctl bootstrap error: ...", becomes install's.
  return manager.load(targets.definition_path, targets.search_path);
}

void uninstall(const InstallTargets& targets) {
  const ManagerSteps& manager = steps_for(targets.manager);
  // Unloaded while its definition still exists; forget runs only after the definition is unlinked,
  // so the manager then finds it gone.
  manager.unload(targets.search_path);
  ::unlink(targets.definition_path.c_str());
  manager.forget(targets.search_path);
  ::unlink(install_path(targets).c_str());
  // Last, once the job that reads the secret is stopped.
  remove_secret(secret_placement(targets));
}

}  // namespace vesk_service::installer
