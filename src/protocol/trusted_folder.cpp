/*
 * Walks a folder path down from an anchor, one component at a time through descriptors, and checks
 * each folder's owner, mode bits and ACL before opening the next one inside it.
 * check_trusted_folder() holds the rules for one folder and calls check_acl(), which the secret
 * file's check also uses. open_trusted_folder() normalises and bounds the path, checks the anchor
 * folder itself, and then opens, optionally makes, and checks each component below it. Because
 * each folder is opened relative to the descriptor of the one above, every lookup goes through
 * folders that have already passed.
 */
#include "protocol/trusted_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace vesk_service::protocol {
namespace {

constexpr mode_t MADE_FOLDER_MODE = 0755;

// The folder `name` inside `current`, made first when it is missing and that is asked for.
platform::FileDescriptor open_or_make(int current, const std::string& name, MissingFolder missing) {
  platform::FileDescriptor next = platform::open_folder_at(current, name);
  // Any failure other than a missing component, or a missing one without Create, is returned as it
  // is, with errno from the open.
  if (next.valid() || errno != ENOENT || missing != MissingFolder::Create) return next;
  // EEXIST is let through, so a folder made by another process between the open and mkdirat is
  // opened and checked like any other.
  if (::mkdirat(current, name.c_str(), MADE_FOLDER_MODE) != 0 && errno != EEXIST) return next;
  next = platform::open_folder_at(current, name);
  // The umask may have taken bits from a folder just made.
  if (next.valid() && ::fchmod(next.get(), MADE_FOLDER_MODE) != 0) next.reset();
  return next;
}

template <class Id>
bool holds(const std::vector<Id>& ids, Id id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The first of `granted` that is not among `allowed`.
template <class Id>
std::optional<Id> stranger(const std::vector<Id>& granted, const std::vector<Id>& allowed) {
  // Returns the first id in granted order; granted {0, 501} with allowed {0} gives 501.
  for (const Id id : granted) {
    if (!holds(allowed, id)) return id;
  }
  return std::nullopt;
}

}  // namespace

Result<platform::AclGrants> check_acl(int fd, const std::string& path,
                                      const std::vector<uid_t>& users,
                                      const std::vector<gid_t>& groups, AclGuard guard) {
  Result<platform::AclGrants> grants = platform::acl_grants(fd);
  if (!grants.ok()) return fail(with_context(path + "'s ACL cannot be read", grants.error()));
  const platform::AclGrants& granted = grants.value();
  const auto refuse = [&path](const char* kind, unsigned id, const char* right) {
    return fail(path + " lets " + kind + " " + std::to_string(id) + " " + right +
                " through an ACL");
  };
  // Writers are checked before readers, so a stranger who may do both is reported as writing.
  if (const std::optional<uid_t> user = stranger(granted.writing_users, users)) {
    return refuse("uid", *user, "write");
  }
  if (const std::optional<gid_t> group = stranger(granted.writing_groups, groups)) {
    return refuse("group", *group, "write");
  }
  // Reading grants are refused only under ReadsAndWrites; under Writes an outside reader passes.
  if (guard == AclGuard::ReadsAndWrites) {
    if (const std::optional<uid_t> user = stranger(granted.reading_users, users)) {
      return refuse("uid", *user, "read");
    }
    if (const std::optional<gid_t> group = stranger(granted.reading_groups, groups)) {
      return refuse("group", *group, "read");
    }
  }
  // Success hands the grants back so the caller can use owning_group in place of the mode's group
  // bits.
  return grants;
}

Result<void> check_trusted_folder(int folder, const std::string& path, const TrustAnchor& anchor) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) {
    return fail(with_context(path + " cannot be opened", platform::last_error_text()));
  }
  if (!S_ISDIR(info.st_mode)) return fail(path + " is not a folder");
  // When other_owner is empty it never compares equal to a uid, so only anchor.owner passes.
  if (info.st_uid != anchor.owner && info.st_uid != anchor.other_owner) {
    return fail(path + " is owned by uid " + std::to_string(info.st_uid));
  }
  // Others may still read and search the folder; only their write bit is refused.
  if ((info.st_mode & S_IWOTH) != 0) return fail(path + " is writable by others");
  std::vector<uid_t> owners = {anchor.owner};
  if (anchor.other_owner) owners.push_back(*anchor.other_owner);
  Result<platform::AclGrants> acl =
      check_acl(folder, path, owners, anchor.writing_groups, AclGuard::Writes);
  if (!acl.ok()) return fail(acl.error());
  // Where an ACL exists, the mode's group bits show its mask; the owning group's own entry says
  // what that group may do.
  const mode_t group_bits = acl.value().owning_group.value_or(info.st_mode & S_IRWXG);
  // Group write passes only for an owning group named in writing_groups: gid 20 with
  // writing_groups {0} fails as "writable by group 20".
  if ((group_bits & S_IWGRP) != 0) {
    if (anchor.writing_groups.empty()) return fail(path + " is writable by its group");
    if (!holds(anchor.writing_groups, info.st_gid)) {
      return fail(path + " is writable by group " + std::to_string(info.st_gid));
    }
  }
  return {};
}

Result<platform::FileDescriptor> open_trusted_folder(const std::string& folder,
                                                     const TrustAnchor& anchor,
                                                     MissingFolder missing) {
  // Both paths are normalised before they are compared, so "/a/./b/../c" and "/a/c" are the same
  // target.
  const std::filesystem::path target = std::filesystem::path(folder).lexically_normal();
  const std::filesystem::path base = std::filesystem::path(anchor.folder).lexically_normal();
  if (!target.is_absolute()) return fail(folder + " is not an absolute path");
  const std::filesystem::path below = target.lexically_relative(base);
  // lexically_relative gives an empty path when the two cannot be related and one starting with
  // ".." when the target lies outside; the anchor itself gives ".", which the loop skips.
  if (below.empty() || *below.begin() == "..") {
    return fail(folder + " is not inside " + anchor.folder);
  }
  platform::FileDescriptor current = platform::open_file(base.string(), O_RDONLY | O_DIRECTORY);
  if (!current.valid()) {
    return fail(with_context(base.string() + " cannot be opened", platform::last_error_text()));
  }
  // The anchor folder is checked too, not only the folders below it.
  Result<void> trusted = check_trusted_folder(current.get(), base.string(), anchor);
  if (!trusted.ok()) return fail(trusted.error());
  std::filesystem::path walked = base;
  for (const std::filesystem::path& part : below) {
    // A trailing separator leaves an empty last element, and "." stands for the anchor itself;
    // neither is a folder to open.
    if (part.empty() || part == ".") continue;
    walked /= part;
    platform::FileDescriptor next = open_or_make(current.get(), part.string(), missing);
    if (!next.valid()) {
      // errno is saved before fstatat can overwrite it, so the final text carries the open's own
      // error.
      const int error = errno;
      struct stat info {};
      // fstatat without following tells why the open failed: a link and a non-folder each get
      // their own text.
      if (::fstatat(current.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return fail(walked.string() + " is a symbolic link");
        if (!S_ISDIR(info.st_mode)) return fail(walked.string() + " is not a folder");
      } else if (errno == ENOENT && missing == MissingFolder::Stop) {
        // With Stop, a missing component succeeds with an invalid descriptor, and nothing below it
        // is opened.
        return platform::FileDescriptor();
      }
      return fail(with_context(walked.string() + " cannot be opened", platform::error_text(error)));
    }
    trusted = check_trusted_folder(next.get(), walked.string(), anchor);
    if (!trusted.ok()) return fail(trusted.error());
    current = std::move(next);
  }
  return current;
}

}  // namespace vesk_service::protocol
