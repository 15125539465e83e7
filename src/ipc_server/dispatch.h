// The request handler: decode, authenticate, log, carry out, reply. Runs on the request loop's
// thread only, one request at a time.
#pragma once

#include <string_view>

#include "core_manager/core_manager.h"
#include "ipc_server/request_loop.h"
#include "platform/platform.h"
#include "protocol/auth.h"
#include "protocol/messages.h"
#include "result.h"

namespace vesk_service::ipc_server {

// What the handler needs of the core manager. The service passes CoreManagerOperations; tests
// and fuzzing pass a recording double so that no process is ever started.
class CoreOperations {
 public:
  virtual ~CoreOperations() = default;
  virtual Result<void> start(const core_manager::StartRequest& request) = 0;
  virtual Result<void> stop() = 0;
  virtual core_manager::CoreStatus status() const = 0;
};

// Borrows the service's one CoreManager for the life of the process.
class CoreManagerOperations final : public CoreOperations {
 public:
  explicit CoreManagerOperations(core_manager::CoreManager& manager) : manager_(manager) {}
  Result<void> start(const core_manager::StartRequest& request) override {
    return manager_.start(request);
  }
  Result<void> stop() override { return manager_.stop(); }
  core_manager::CoreStatus status() const override { return manager_.status(); }

 private:
  core_manager::CoreManager& manager_;
};

// Handles one frame body: the reply, if one is due, and the failure text for the log. A refusal
// ("Request expired", "Invalid signature") is both: a reply whose delivery does not matter, and
// the refusal as the failure text.
// `requester` is who connected; a start acts on files with that user's rights.
Handled handle_request(std::string_view body, const platform::PeerCredentials& requester,
                       CoreOperations& core, const protocol::MacKey& key);

}  // namespace vesk_service::ipc_server
