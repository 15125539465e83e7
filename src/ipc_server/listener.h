// The listening socket and its file, which is the service's first door: with an owner (the
// secret comes from a file), the file is that user's with mode 0600, so that nobody but root and
// the owner can even connect and wait in the queue; without one, anyone may connect (0666) and
// the signature alone decides. The path is taken back from whatever holds it, unless a running
// service of ours answers there. Main thread, at start, before any other thread exists: the
// file-creation mask is changed for the moment of bind().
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

// A listening socket at `path`, close-on-exec, with the largest backlog. A socket there that
// belongs to root, to this process's user or to `owner`, and that answers, is a running service:
// the failure is the system's text for "address in use", as is a folder at the path. Anything
// else there is replaced without a moment in which the path is free: the new socket is bound
// under a random name beside it, given its mode and owner, and renamed over it. Another user's
// socket is named in the log as it goes.
Result<platform::FileDescriptor> open_listener(const std::string& path, std::optional<uid_t> owner);

}  // namespace vesk_service::ipc_server
