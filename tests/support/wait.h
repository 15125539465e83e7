// Waiting on an event that another process or thread brings about, with a generous deadline.
#pragma once

#include <chrono>
#include <functional>

namespace vesk_service::testing {

// Checks `condition` every few milliseconds until it holds (true) or `limit` passes (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vesk_service::testing
