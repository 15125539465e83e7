// The control socket: prepares the listening socket (listener.h), then serves it forever with the
// request loop (request_loop.h) on the calling thread, the main thread; nothing else may call it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "ipc_server/request_loop.h"
#include "result.h"

namespace vesk_service::ipc_server {

// Serves forever. With an `owner`, only root and that user may connect (see listener.h), and
// anyone else's connection that still arrives is closed unread. Once the socket listens, tells
// the service manager at `notify_socket` (NOTIFY_SOCKET, when systemd waits for it) that the
// service is ready; a notice that cannot be sent is logged and the service goes on. Returns only
// when the socket cannot be prepared, with the system's error (the text for "address in use" when
// a running service answers at the path); the caller turns that into the fatal "Failed to bind
// IPC socket" report.
Result<void> run_server(const std::string& socket_path, const RequestHandler& handler,
                        std::optional<uid_t> owner,
                        const std::optional<std::string>& notify_socket = std::nullopt);

}  // namespace vesk_service::ipc_server
