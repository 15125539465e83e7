/*
 * Reads the system's users and groups and implements UserDatabase with them. Each single lookup
 * goes through a reentrant call in look_up(), which retries with a doubling buffer. The entry is
 * copied into a UserRecord or GroupRecord before that buffer, whose storage its strings point
 * into, is freed. users() walks the whole password list instead. system_user_database() hands
 * every caller the same function-local instance.
 */
#include "platform/user_database.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>

namespace vesk_service::platform {
namespace {

// Room for one entry: asked again with twice as much while the system says it does not fit, up
// to a bound no real entry reaches.
constexpr std::size_t FIRST_ROOM = 4096;
constexpr std::size_t MOST_ROOM = std::size_t{1} << 20;

template <class Entry, class Lookup>
Entry* look_up(Entry& entry, std::vector<char>& room, Lookup lookup) {
  // Sizes tried are 4096, 8192 and so on up to 1048576, nine calls in all; the next doubling
  // exceeds MOST_ROOM and ends the loop with nullptr.
  for (room.resize(FIRST_ROOM); room.size() <= MOST_ROOM; room.resize(room.size() * 2)) {
    Entry* found = nullptr;
    const int error = lookup(&entry, room.data(), room.size(), &found);
    // Zero with `found` still null means there is no such entry, so this also returns nullptr.
    if (error == 0) return found;
    if (error != ERANGE) return nullptr;
  }
  return nullptr;
}

UserRecord user_record(const passwd& entry) { return {entry.pw_name, entry.pw_uid, entry.pw_gid}; }

GroupRecord group_record(const group& entry) {
  GroupRecord record{entry.gr_name, entry.gr_gid, {}};
  // gr_mem is a null-terminated list; the outer null check also covers an entry without one.
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    record.members.emplace_back(*member);
  }
  return record;
}

class SystemUserDatabase final : public UserDatabase {
 public:
  std::optional<UserRecord> user(uid_t uid) const override {
    passwd entry{};
    std::vector<char> room;
    const passwd* found =
        look_up(entry, room, [uid](passwd* e, char* b, std::size_t s, passwd** f) {
          return getpwuid_r(uid, e, b, s, f);
        });
    if (found == nullptr) return std::nullopt;
    return user_record(*found);
  }

  std::optional<GroupRecord> group(gid_t gid) const override {
    struct group entry {};
    std::vector<char> room;
    const struct group* found =
        look_up(entry, room, [gid](struct group* e, char* b, std::size_t s, struct group** f) {
          return getgrgid_r(gid, e, b, s, f);
        });
    if (found == nullptr) return std::nullopt;
    return group_record(*found);
  }

  std::optional<GroupRecord> group_named(std::string_view name) const override {
    const std::string wanted(name);
    struct group entry {};
    std::vector<char> room;
    const struct group* found =
        look_up(entry, room, [&wanted](struct group* e, char* b, std::size_t s, struct group** f) {
          return getgrnam_r(wanted.c_str(), e, b, s, f);
        });
    if (found == nullptr) return std::nullopt;
    return group_record(*found);
  }

  std::vector<UserRecord> users() const override {
    std::vector<UserRecord> listed;
    // setpwent() rewinds the shared enumeration, so a walk left unfinished elsewhere starts over
    // here.
    setpwent();
    for (const passwd* entry = getpwent(); entry != nullptr; entry = getpwent()) {
      listed.push_back(user_record(*entry));
    }
    endpwent();
    return listed;
  }
};

}  // namespace

const UserDatabase& system_user_database() {
  static const SystemUserDatabase database;
  return database;
}

}  // namespace vesk_service::platform
