// Opening a file with another user's rights: what a root service does for a path that a client
// named, so that root opens nothing the client could not. A short-lived child takes the user's
// identity, opens the path and hands the descriptor back. Any thread; the child makes only
// async-signal-safe calls between fork() and its end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/file_descriptor.h"

namespace vesk_service::platform {

// A user as the system checks access: user, group, and supplementary groups.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// `uid` with the primary group `gid` and the supplementary groups of the user database's entry
// for `uid` (getgrouplist()); a uid without an entry gets none.
Identity identity_of(uid_t uid, gid_t gid);

// open(2) of `path` with `flags` (O_CLOEXEC added) and `mode`, made by a child process that has
// taken `identity` and the caller's file-creation mask: the path is resolved, and a new file
// created and owned, as that user. Only root can take another identity. Invalid, with errno set
// to the child's error (ETIMEDOUT when it did not answer within 10 seconds), on failure.
FileDescriptor open_file_as(const Identity& identity, const std::string& path, int flags,
                            mode_t mode);

}  // namespace vesk_service::platform
