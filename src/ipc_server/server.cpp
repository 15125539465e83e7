/*
 * Starts the control socket in a fixed order: the instance lock, then the listener, then the
 * readiness notice, then the request loop, which never returns.
 */
#include "ipc_server/server.h"

#include "ipc_server/instance_lock.h"
#include "ipc_server/listener.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace vesk_service::ipc_server {
namespace {

constexpr log::Target LOG{"vesk_service::ipc_server"};

}  // namespace

Result<void> run_server(const std::string& socket_path, const std::string& lock_folder,
                        const RequestHandler& handler, std::optional<uid_t> owner,
                        const std::optional<std::string>& notify_socket) {
  // Held until the process ends: while it is, no other instance touches the path.
  Result<platform::FileDescriptor> lock = take_instance_lock(lock_folder, socket_path);
  if (!lock.ok()) return fail(lock.error());
  // Only after the lock is held: open_listener takes back whatever stands at the path, which is
  // sound only when no running instance can own it.
  Result<platform::FileDescriptor> listener = open_listener(socket_path, owner);
  if (!listener.ok()) return fail(listener.error());
  LOG.info("IPC server listening on ", socket_path);
  if (notify_socket) {
    Result<void> told = platform::send_datagram(*notify_socket, "READY=1");
    if (!told.ok()) {
      LOG.warn("Readiness not sent to the service manager at ", *notify_socket, ": ", told.error());
    }
  }
  // The loop's deadlines are judged by the steady clock.
  RequestLoop loop(std::move(listener).value(), handler, owner, platform::steady_clock());
  loop.run();
}

}  // namespace vesk_service::ipc_server
