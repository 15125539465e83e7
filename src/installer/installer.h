// Installs this executable as a system service, a launchd LaunchDaemon or a systemd unit, and
// removes it again. Main thread only; writes no log line. The target locations are parameters so
// that tests can install into temporary directories; the executable passes system_targets().
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/service_manager.h"
#include "platform/user_database.h"
#include "protocol/trusted_folder.h"
#include "result.h"

namespace vesk_service::installer {

struct InstallTargets {
  ServiceManager manager = ServiceManager::Launchd;
  std::string bin_dir;          // the executable is copied here as protocol::PROGRAM_NAME
  std::string definition_path;  // the job definition: property list or unit file
  std::string secret_path;      // the shared secret; its folder is created when missing
  std::string search_path;      // where the manager's command is looked up
  // The user the install is for: the one user besides root who may read the secret, and who may
  // own the program's folder (a package manager may have given it /usr/local/bin).
  uid_t secret_owner = 0;
  // The secret's value when the build carries one, so that every install of it agrees with a
  // client that embeds it; empty: each install makes a random one.
  std::string_view built_in_secret;
  protocol::TrustAnchor anchor;  // where the chains of trust start, and root
  // Groups that may write the program's and the definition's folders
  // (protocol::writing_groups_for()).
  std::vector<gid_t> writing_groups;
};

// The places protocol::install_locations() names for `manager`, with this process's PATH, the user
// the install is for (secret_owner_for()) and the build's own secret.
InstallTargets system_targets(ServiceManager manager);

// Whether a user of that number exists.
using UserExists = std::function<bool(uid_t)>;
bool user_exists(uid_t user);

// Whom an install is for: the user behind sudo (SUDO_UID, when it names an existing user), else
// the user at the console, else root.
uid_t secret_owner_for(const char* sudo_uid, std::optional<uid_t> console_user,
                       const UserExists& exists = user_exists);

// bin_dir joined with protocol::PROGRAM_NAME: the job's program.
std::string install_path(const InstallTargets& targets);

// Checks, before anything is written, every folder from the anchor down to the program's folder
// (owned by root or secret_owner), to the definition's (owned by root) and to the secret's
// (root's alone, protocol::open_trusted_folder()), none of them a link or writable by others or
// by a group other than writing_groups. Then copies `executable` (the running executable's own
// path) into place with mode 0755 through its folder's descriptor (missing folders made root's,
// 0755), writes the job definition with mode 0644, gives the install a shared secret, and loads
// and starts the job (ManagerSteps::load()). The secret is worked on through its folder's
// descriptor only: a link at the folder's place is removed (never followed) and a real folder,
// root's, 0755, made; a secret there is kept only when it is a valid regular file of mode 0600 with
// one name, owned by secret_owner, and equal to the built-in value when there is one; otherwise a
// fresh one replaces it. Fails with "Copy binary failed: {}", "Write plist failed: {}" (or "Write
// unit failed: {}"), "Write secret failed: {}", or the failure of a loading step ("launchctl
// bootstrap failed: {}", "launchctl bootstrap error: {}", "systemctl restart error: {}", ...).
Result<void> install(const InstallTargets& targets, const std::string& executable);

// Stops and unloads the job, deletes its definition, has the manager forget it, and deletes the
// executable and the secret with its folder; every failure is passed over.
void uninstall(const InstallTargets& targets);

}  // namespace vesk_service::installer
