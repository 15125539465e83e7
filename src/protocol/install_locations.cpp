#include "protocol/install_locations.h"

#include <grp.h>
#include <pwd.h>

#include "platform/platform.h"
#include "protocol/secret.h"

namespace vesk_service::protocol {

Result<ServiceManager> choose_service_manager(const char* setting, std::string_view running) {
  const std::string_view asked = setting != nullptr ? setting : "";
  const std::string_view name = asked.empty() ? running : asked;
  if (name == "launchd") return ServiceManager::Launchd;
  if (name == "systemd") return ServiceManager::Systemd;
  if (asked.empty()) return fail("no service manager: systemd is not running");
  return fail("unknown service manager \"" + std::string(asked) +
              "\": it must be launchd or systemd");
}

InstallLocations install_locations(ServiceManager manager) {
  const std::string folder(PROGRAM_FOLDER);
  InstallLocations locations{folder, folder + "/" + std::string(PROGRAM_NAME),
                             "/Library/LaunchDaemons/" + std::string(SERVICE_LABEL) + ".plist",
                             std::string(SECRET_PATH)};
  if (manager == ServiceManager::Systemd) {
    locations.definition = "/etc/systemd/system/" + std::string(SYSTEMD_UNIT);
    locations.secret = std::string(SYSTEMD_SECRET_PATH);
  }
  return locations;
}

std::vector<gid_t> writing_groups_for(uid_t user) {
  std::vector<gid_t> groups = platform::administrator_groups();
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return groups;
  }
  // A group named after the user is the user's own; a shared primary group (macOS gives every
  // user "staff") would let every other user replace the program.
  char group_buffer[4096];
  group group_entry{};
  group* primary = nullptr;
  if (getgrgid_r(found->pw_gid, &group_entry, group_buffer, sizeof group_buffer, &primary) == 0 &&
      primary != nullptr && std::string_view(primary->gr_name) == found->pw_name) {
    groups.push_back(found->pw_gid);
  }
  return groups;
}

}  // namespace vesk_service::protocol
