// Installs this executable as a launchd LaunchDaemon and removes it again. Main thread only;
// writes no log line. The target locations are parameters so that tests can install into
// temporary directories; the executable passes system_targets().
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace vesk_service::installer {

inline constexpr std::string_view SERVICE_LABEL = "com.vesk.service";
inline constexpr std::string_view BINARY_NAME = "vesk-service";
inline constexpr std::string_view LOG_PATH = "/tmp/vesk-service.log";

struct InstallTargets {
  std::string bin_dir;      // the executable is copied here as BINARY_NAME
  std::string plist_path;   // the job definition
  std::string secret_path;  // the shared secret; its folder is created when missing
  std::string search_path;  // where `chmod` and `launchctl` are looked up (PATH-like)
  uid_t secret_owner = 0;   // the one user besides root who may read the secret
};

// /usr/local/bin, /Library/LaunchDaemons/com.vesk.service.plist, the secret file the service
// reads, this process's PATH, and the user the install is for (secret_owner_for()).
InstallTargets system_targets();

// Whom an install is for: the user behind sudo (SUDO_UID), else the user at the console, else
// root.
uid_t secret_owner_for(const char* sudo_uid, std::optional<uid_t> console_user);

// bin_dir joined with BINARY_NAME: the job's program.
std::string install_path(const InstallTargets& targets);

// The job definition for a daemon whose program is `program`, without a final line feed.
std::string property_list(std::string_view program);

// Copies `executable` (the running executable's own path) into place with mode 0755, writes the
// property list with mode 0644, gives the install a shared secret (a valid one already there is
// kept; otherwise a fresh one, mode 0600, owned by secret_owner), and loads and starts the job.
// Fails with "Copy binary failed: {}", "Write plist failed: {}", "Write secret failed: {}",
// "launchctl bootstrap failed: {}" or "launchctl bootstrap error: {}".
Result<void> install(const InstallTargets& targets, const std::string& executable);

// Stops and unloads the job and deletes the executable, the property list and the secret; every
// failure is passed over.
void uninstall(const InstallTargets& targets);

}  // namespace vesk_service::installer
