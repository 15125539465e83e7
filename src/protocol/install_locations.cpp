#include "protocol/install_locations.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/user_database.h"
#include "protocol/secret.h"

namespace vesk_service::protocol {
namespace {

// Whether `group` is `user`'s alone: named after the user, as systems that give each user a group
// of their own name it, and with no other user in it. A shared primary group (macOS gives every
// user "staff") would let every other user replace the program.
bool own_group(const platform::UserRecord& user, const platform::GroupRecord& group,
               const platform::UserDatabase& users) {
  if (group.name != user.name) return false;
  for (const std::string& member : group.members) {
    if (member != user.name) return false;
  }
  const std::vector<platform::UserRecord> everyone = users.users();
  return std::none_of(everyone.begin(), everyone.end(), [&](const platform::UserRecord& other) {
    return other.gid == group.gid && other.uid != user.uid;
  });
}

// The group `folder` belongs to, where it is there.
std::optional<gid_t> group_of(const char* folder) {
  struct stat info {};
  if (::stat(folder, &info) != 0) return std::nullopt;
  return info.st_gid;
}

}  // namespace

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

std::vector<gid_t> writing_groups_for(uid_t user, const platform::UserDatabase& users,
                                      std::optional<gid_t> local_group) {
  std::vector<gid_t> groups = platform::administrator_groups(users, local_group);
  const std::optional<platform::UserRecord> found = users.user(user);
  if (!found || std::find(groups.begin(), groups.end(), found->gid) != groups.end()) return groups;
  const std::optional<platform::GroupRecord> primary = users.group(found->gid);
  if (primary && own_group(*found, *primary, users)) groups.push_back(found->gid);
  return groups;
}

std::vector<gid_t> writing_groups_for(uid_t user) {
  // Older Debian releases give /usr/local to staff, whose members then install there.
  return writing_groups_for(user, platform::system_user_database(), group_of("/usr/local"));
}

}  // namespace vesk_service::protocol
