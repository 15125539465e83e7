/*
 * Polls `condition` every 5 ms against a steady-clock deadline; a condition that already holds
 * returns at once, even with a zero limit.
 */
#include "support/wait.h"

#include <thread>

namespace vesk_service::testing {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vesk_service::testing
