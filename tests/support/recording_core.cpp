#include "support/recording_core.h"

namespace vesk_service::testing {

Result<void> RecordingCore::start(const protocol::StartClashPayload& payload) {
  started.push_back(payload);
  return start_outcome;
}

Result<void> RecordingCore::stop() {
  ++stops;
  return stop_outcome;
}

}  // namespace vesk_service::testing
