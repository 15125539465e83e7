// Where an install puts the service and what its service manager calls the job: fixed places
// that the installer writes and that vesk-ctl doctor looks at, and who may own and write the
// folders above a program that root runs. Constants and pure look-ups; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_database.h"
#include "result.h"

namespace vesk_service::protocol {

inline constexpr std::string_view PROGRAM_FOLDER = "/usr/local/bin";
inline constexpr std::string_view PROGRAM_NAME = "vesk-service";
// launchd's label for the job, and the file its output goes to.
inline constexpr std::string_view SERVICE_LABEL = "com.vesk.service";
inline constexpr std::string_view LAUNCHD_LOG_PATH = "/tmp/vesk-service.log";
inline constexpr std::string_view SYSTEMD_UNIT = "vesk-service.service";

enum class ServiceManager { Launchd, Systemd };

// Which service manager an install is for: `setting` (VESK_SERVICE_MANAGER, "launchd" or
// "systemd") when set and not empty, else `running` (what the system runs services under:
// "launchd", "systemd", or empty when neither is known to run). Failures: "no service manager:
// systemd is not running", "unknown service manager \"x\": it must be launchd or systemd".
Result<ServiceManager> choose_service_manager(const char* setting, std::string_view running);

// The files of an install for `manager`.
struct InstallLocations {
  std::string program_folder;
  std::string program;     // in program_folder
  std::string definition;  // the job's property list or unit file
  std::string secret;      // the shared secret the job's service reads
};

// For launchd: /usr/local/bin/vesk-service, /Library/LaunchDaemons/com.vesk.service.plist and
// SECRET_PATH; for systemd: the same program, /etc/systemd/system/vesk-service.service and
// SYSTEMD_SECRET_PATH.
InstallLocations install_locations(ServiceManager manager);

// The groups that may write a folder above a program root runs: those whose members may act as
// root anyway (platform::administrator_groups(), `local_group` being the group of /usr/local),
// and `user`'s primary group when it is that user's own: named after the user, and holding no
// other user, neither by name in its member list nor as another user's primary group. Never a
// group that other users share.
std::vector<gid_t> writing_groups_for(uid_t user, const platform::UserDatabase& users,
                                      std::optional<gid_t> local_group);

// The same from the system's user database and the group /usr/local has here.
std::vector<gid_t> writing_groups_for(uid_t user);

}  // namespace vesk_service::protocol
