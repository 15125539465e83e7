// How a running instance of the service is known: by a lock it holds for its whole life on a
// file named after its socket path, in a folder that only the service's user can change. Unlike
// a socket that answers, no other user can take or fake it. Main thread, at start.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/file_descriptor.h"
#include "result.h"

namespace vesk_service::ipc_server {

// The setting that names the lock's folder, for tests and development runs.
inline constexpr const char* LOCK_DIR_VARIABLE = "VESK_SERVICE_LOCK_DIR";

// The folder for the lock of a service running as `user`: `lock_dir` (VESK_SERVICE_LOCK_DIR) when
// it is given and not empty; else, for root, "vesk-service" in the system's folder for running
// state (/run/vesk-service on Linux, /var/run/vesk-service on macOS); else `runtime_dir`
// (XDG_RUNTIME_DIR). A service that is not root with neither fails: "no folder for the lock of a
// service that does not run as root: set VESK_SERVICE_LOCK_DIR (or XDG_RUNTIME_DIR) to a folder of
// uid N that no one else can write".
Result<std::string> choose_lock_folder(uid_t user, const char* lock_dir, const char* runtime_dir);

// The lock file's name for `socket_path`: its last component, then 16 hexadecimal digits of a
// hash of the absolute path, then ".lock" ("vesk-service.sock.0123456789abcdef.lock"), so that
// services on different sockets never share a lock.
Result<std::string> lock_file_name(const std::string& socket_path);

// Takes the lock for `socket_path` in `folder`, which is made (mode 0755) when it is missing. The
// lock holds for as long as the descriptor is open; the file is never removed. Failure texts: the
// system's text for "address in use" when another instance holds it; "the lock folder F is
// owned by uid N" (it must be this process's user's), "… is writable by others" (or "by its
// group"), "… is a symbolic link", "… is not a folder", "the lock file L is …" likewise (it must
// be a regular file), "the lock folder F cannot be opened: {system's text}".
Result<platform::FileDescriptor> take_instance_lock(const std::string& folder,
                                                    const std::string& socket_path);

}  // namespace vesk_service::ipc_server
