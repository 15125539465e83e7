// Opening a path with the service's own rights without being led anywhere by another user: the
// path is walked one folder at a time, and a symbolic link on the way is followed only when
// root or the trusted user owns it. What root opens for itself, or for a requester with root's
// rights, goes through here, so that a link another user planted above the file cannot make root
// create or truncate a file where that user chose. The same code on every system; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/file_descriptor.h"

namespace vesk_service::platform {

// At most this many links are followed in one walk; past that it fails with ELOOP, as the
// system's own lookup does.
inline constexpr int MOST_LINKS_FOLLOWED = 40;

// What a guarded open came to: the file, or the system's error, or the owner of a link that
// stood on the way and was not followed.
struct GuardedOpen {
  FileDescriptor file;
  int error = 0;                    // set when the file is invalid and no link refused
  std::optional<uid_t> link_owner;  // set when a link of this user refused the walk
};

// openat() of each folder of `path` in turn with O_NOFOLLOW, from "/" or from the working
// folder, then of its last component with `flags` (O_NOFOLLOW and O_CLOEXEC added) and `mode`.
// A link above the last component is read (fstatat() with AT_SYMLINK_NOFOLLOW, then readlinkat())
// and its target walked the same way only when root or `trusted` owns it; a link as the last
// component is never followed (ELOOP). Nothing is created before every link on the way passed.
// A path holding a NUL byte fails with EINVAL, an empty one with ENOENT.
GuardedOpen open_through_trusted_links(const std::string& path, int flags, mode_t mode,
                                       uid_t trusted);

}  // namespace vesk_service::platform
