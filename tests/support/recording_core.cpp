/*
 * Records each call before returning the outcome the test set, so failed calls are counted too.
 */
#include "support/recording_core.h"

namespace vesk_service::testing {

Result<void> RecordingCore::start(const core_manager::StartRequest& request) {
  started.push_back(request);
  return start_outcome;
}

Result<void> RecordingCore::stop() {
  ++stops;
  return stop_outcome;
}

}  // namespace vesk_service::testing
