// A stand-in for the core manager behind the request handler: it records what it is asked and
// answers with the outcomes the test sets, so no process is ever started. One thread.
#pragma once

#include <vector>

#include "core_manager/core_manager.h"
#include "ipc_server/dispatch.h"
#include "result.h"

namespace vesk_service::testing {

class RecordingCore final : public ipc_server::CoreOperations {
 public:
  Result<void> start(const core_manager::StartRequest& request) override;
  Result<void> stop() override;
  core_manager::CoreStatus status() const override { return current; }

  bool untouched() const { return started.empty() && stops == 0; }

  std::vector<core_manager::StartRequest> started;
  int stops = 0;
  Result<void> start_outcome;
  Result<void> stop_outcome;
  core_manager::CoreStatus current;
};

}  // namespace vesk_service::testing
