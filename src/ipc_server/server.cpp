#include "ipc_server/server.h"

#include "ipc_server/listener.h"
#include "log/log.h"
#include "platform/clock.h"

namespace vesk_service::ipc_server {
namespace {

constexpr log::Target LOG{"vesk_service::ipc_server"};

}  // namespace

Result<void> run_server(const std::string& socket_path, const RequestHandler& handler,
                        std::optional<uid_t> owner) {
  Result<platform::FileDescriptor> listener = open_listener(socket_path, owner);
  if (!listener.ok()) return fail(listener.error());
  LOG.info("IPC server listening on ", socket_path);
  RequestLoop loop(std::move(listener).value(), handler, owner, platform::steady_clock());
  loop.run();
}

}  // namespace vesk_service::ipc_server
