// Installs this executable as a launchd LaunchDaemon and removes it again. Main thread only;
// writes no log line. The target locations are parameters so that tests can install into
// temporary directories; the executable passes system_targets().
#pragma once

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
  std::string search_path;  // where `chmod` and `launchctl` are looked up (PATH-like)
};

// /usr/local/bin, /Library/LaunchDaemons/com.vesk.service.plist and this process's PATH.
InstallTargets system_targets();

// bin_dir joined with BINARY_NAME: the job's program.
std::string install_path(const InstallTargets& targets);

// The job definition for a daemon whose program is `program`, without a final line feed.
std::string property_list(std::string_view program);

// Copies `executable` (the running executable's own path) into place, writes the property list,
// and loads and starts the job. Fails with "Copy binary failed: {}", "Write plist failed: {}",
// "launchctl bootstrap failed: {}" or "launchctl bootstrap error: {}".
Result<void> install(const InstallTargets& targets, const std::string& executable);

// Stops and unloads the job and deletes both files; every failure is passed over.
void uninstall(const InstallTargets& targets);

}  // namespace vesk_service::installer
