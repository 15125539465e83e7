// The chain of trust above a file the service relies on: every folder from the root down to the
// file's own, opened one component at a time without following a link, must belong to root (or
// to one other user the caller names) and be closed to writes by others, and by the group unless
// the caller names it, in its mode bits and in its access control list alike. Anyone else who
// could change one of them could swap the file for one of their choosing. File-system reads, and
// folders made only when asked; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/platform.h"
#include "result.h"

namespace vesk_service::protocol {

// Where a walk starts and whom its folders must belong to: the system's root and root itself.
// Tests put a folder of their own and their own user here.
struct TrustAnchor {
  TrustAnchor() = default;
  TrustAnchor(std::string start, uid_t root) : folder(std::move(start)), owner(root) {}

  std::string folder = "/";
  uid_t owner = 0;
  // One more user who may own a folder (the installing user, for the program's folder).
  std::optional<uid_t> other_owner;
  // Groups that may write a folder, because their members may act as root anyway or the group is
  // the other owner's own. None: no group may.
  std::vector<gid_t> writing_groups;
};

// What a walk does at a component that does not exist.
enum class MissingFolder {
  Fail,    // fails with "/x cannot be opened: {system's text}"
  Stop,    // succeeds there with no folder: nothing below can be checked, nor swapped
  Create,  // makes it, owned by this process's user, with mode 0755 whatever the umask
};

// Opens `folder` (an absolute path inside the anchor's folder) once it and every folder above
// it, up to the anchor's, have passed. Failure texts name the first folder that fails and why:
// "/x is a symbolic link", "/x is owned by uid 501", "/x is writable by others", "/x is
// writable by its group" (or "by group 20" where some groups may write), "/x lets uid 501 write
// through an ACL", "/x lets group 20 write through an ACL", "/x is not a folder", "/x cannot be
// opened: {system's text}", "/x's ACL cannot be read: {why}". With MissingFolder::Stop, an
// invalid descriptor when a component is missing.
Result<platform::FileDescriptor> open_trusted_folder(const std::string& folder,
                                                     const TrustAnchor& anchor = {},
                                                     MissingFolder missing = MissingFolder::Fail);

// The checks of one folder that is already open, as the walk makes them; `path` names it in the
// failure text.
Result<void> check_trusted_folder(int folder, const std::string& path,
                                  const TrustAnchor& anchor = {});

// What an ACL may grant beyond the users and groups allowed: nothing that writes, or nothing at
// all.
enum class AclGuard {
  Writes,          // a folder: reading it does no harm
  ReadsAndWrites,  // the secret file
};

// Fails when the ACL of the file open at `fd` (for reading) lets a user other than `users`, or a
// group other than `groups`, write it (or, with AclGuard::ReadsAndWrites, read it): "P lets uid
// 501 write through an ACL", "P lets group 20 read through an ACL", "P's ACL cannot be read:
// {why}". Otherwise the grants, whose owning_group then stands in for the mode's group bits.
Result<platform::AclGrants> check_acl(int fd, const std::string& path,
                                      const std::vector<uid_t>& users,
                                      const std::vector<gid_t>& groups, AclGuard guard);

}  // namespace vesk_service::protocol
