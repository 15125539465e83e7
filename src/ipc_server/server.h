// The control socket: takes the instance lock (instance_lock.h) and prepares the listening socket
// (listener.h), then serves it forever with the request loop (request_loop.h) on the calling
// thread, the main thread; nothing else may call it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "ipc_server/request_loop.h"
#include "result.h"

namespace vesk_service::ipc_server {

// Serves forever, holding the lock for `socket_path` in `lock_folder` all the while. With an
// `owner`, only root and that user may connect (see listener.h), and anyone else's connection
// that still arrives is closed unread. Once the socket listens, tells the service manager at
// `notify_socket` (NOTIFY_SOCKET, when systemd waits for it) that the service is ready; a notice
// that cannot be sent is logged and the service goes on. Returns only when the lock cannot be
// taken or the socket prepared, with the reason (the system's text for "address in use" when a
// running instance holds the lock); the caller turns that into the fatal "Failed to bind IPC
// socket" report.
Result<void> run_server(const std::string& socket_path, const std::string& lock_folder,
                        const RequestHandler& handler, std::optional<uid_t> owner,
                        const std::optional<std::string>& notify_socket = std::nullopt);

}  // namespace vesk_service::ipc_server
