// The control socket: prepares the listening socket, then serves one connection at a time,
// one frame per connection, on the calling thread (the main thread). Nothing else may call it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "result.h"

namespace vesk_service::ipc_server {

// Handles one request body and writes its reply, if one is due, on the connection.
// A failure text is logged as "IPC error: {}". The connection and the body are borrowed for the
// call.
using RequestHandler =
    std::function<Result<void>(const protocol::Connection&, std::string_view body)>;

// Serves forever. Returns only when the socket cannot be prepared, with the system's error
// (the text for "address in use" when a running service answers at the path); the caller turns
// that into the fatal "Failed to bind IPC socket" report.
Result<void> run_server(const std::string& socket_path, const RequestHandler& handler);

}  // namespace vesk_service::ipc_server
