// The system's record of users and groups, behind an interface, so that what is decided from it
// (which groups may write a folder above a program root runs) can be tried with any users and
// groups. The system's own is read through getpwuid_r(), getgrgid_r(), getgrnam_r() and
// getpwent(); the last is not thread-safe, so that one is for the main thread only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_service::platform {

struct UserRecord {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // the primary group
};

struct GroupRecord {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;  // the names listed in the group's own entry
};

class UserDatabase {
 public:
  virtual ~UserDatabase() = default;
  virtual std::optional<UserRecord> user(uid_t uid) const = 0;
  virtual std::optional<GroupRecord> group(gid_t gid) const = 0;
  virtual std::optional<GroupRecord> group_named(std::string_view name) const = 0;
  // Every user the system lists.
  virtual std::vector<UserRecord> users() const = 0;
};

// The system's users and groups.
const UserDatabase& system_user_database();

}  // namespace vesk_service::platform
