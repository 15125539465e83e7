// The request handler: decode, authenticate, log, carry out, reply. Runs on the request loop's
// thread only, one request at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "core_manager/core_manager.h"
#include "ipc_server/auth.h"
#include "ipc_server/frame.h"
#include "ipc_server/messages.h"
#include "result.h"

namespace vesk_service::ipc_server {

inline constexpr std::string_view SERVICE_VERSION = "1.3.39";
inline constexpr std::uint64_t PROTOCOL_VERSION = 2;

// What the handler needs of the core manager. The service passes CoreManagerOperations; tests
// and fuzzing pass a recording double so that no process is ever started.
class CoreOperations {
 public:
  virtual ~CoreOperations() = default;
  virtual Result<void> start(const core_manager::StartClashPayload& payload) = 0;
  virtual Result<void> stop() = 0;
  virtual core_manager::CoreStatus status() const = 0;
};

// Borrows the service's one CoreManager for the life of the process.
class CoreManagerOperations final : public CoreOperations {
 public:
  explicit CoreManagerOperations(core_manager::CoreManager& manager) : manager_(manager) {}
  Result<void> start(const core_manager::StartClashPayload& payload) override {
    return manager_.start(payload);
  }
  Result<void> stop() override { return manager_.stop(); }
  core_manager::CoreStatus status() const override { return manager_.status(); }

 private:
  core_manager::CoreManager& manager_;
};

// The reply for an authenticated request, or a failure text when none is due ("Invalid
// payload: {}").
Result<IpcResponse> dispatch_command(const IpcRequest& request, CoreOperations& core);

// Writes a failure reply (write errors ignored) and returns `message` as the failure text.
Failure send_error_reply(const Connection& connection, std::string_view id,
                         std::string_view message);

// Handles one frame body and writes its reply, if one is due, on `connection`.
Result<void> handle_request(const Connection& connection, std::string_view body,
                            CoreOperations& core, const MacKey& key);

}  // namespace vesk_service::ipc_server
