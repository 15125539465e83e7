// The listening socket and its file, which is the service's first door: with an owner (the
// secret comes from a file), the file is that user's with mode 0600, so that nobody but root and
// the owner can even connect and wait in the queue; without one, anyone may connect (0666) and
// the signature alone decides. The path is taken back from whatever holds it. Main thread, at
// start, before any other thread exists: the file-creation mask is changed for the moment of
// bind().
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/file_descriptor.h"
#include "result.h"

namespace vesk_service::ipc_server {

// The socket file's mode with an owner and without one.
inline constexpr mode_t OWNED_SOCKET_MODE = 0600;
inline constexpr mode_t OPEN_SOCKET_MODE = 0666;

// A listening socket at `path`, close-on-exec, with the largest backlog. The caller holds the
// instance lock (instance_lock.h), so nothing at the path is a running instance of this service:
// whatever stands there, of any user and any kind, is taken back without a moment in which the
// path is free. The new socket is bound under a random name beside the path, given its mode and
// owner and made to listen, then takes the path in one step: renamed there when nothing is,
// swapped with what is. What comes out under the random name is removed, unless it is a folder,
// which is left there untouched; each case but a stale socket of ours is named in the log.
// Failures: "P cannot be taken back: its file system cannot swap two entries in one step ({system's
// text})" (or "... cannot rename without replacing ..."), "P belongs to uid N, and a service that
// is not root cannot move it out of the sticky folder F", or the system's text.
Result<platform::FileDescriptor> open_listener(const std::string& path, std::optional<uid_t> owner);

}  // namespace vesk_service::ipc_server
