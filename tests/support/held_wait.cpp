#include "support/held_wait.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>

namespace vesk_service::testing {
namespace {

// Far more times than any caller that does not wait asks about one child.
constexpr std::ptrdiff_t MOST_ASKS = 100;

}  // namespace

platform::ChildReaper::Wait HeldWait::wait() {
  return [this](pid_t child, int* status, int options) { return answer(child, status, options); };
}

pid_t HeldWait::answer(pid_t child, int* status, int options) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (holding_) {
    held_.push_back(child);
    // A caller that asks again and again until the child is gone waits for it as surely as one
    // that blocks.
    const bool spinning = std::count(held_.begin(), held_.end(), child) > MOST_ASKS;
    if ((options & WNOHANG) != 0 && !spinning) return 0;
    // A caller that would wait here holds up everything behind it; the test sees that it asked,
    // and ends the hold after a generous bound so that it fails instead of hanging.
    blocked_ = true;
    released_.wait_for(lock, std::chrono::seconds(20), [this] { return !holding_; });
  }
  const pid_t done = ::waitpid(child, status, options);
  if (done == child) reaped_.push_back(child);
  return done;
}

void HeldWait::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }
  released_.notify_all();
}

bool HeldWait::asked_to_block() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocked_;
}

std::vector<pid_t> HeldWait::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

std::vector<pid_t> HeldWait::reaped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reaped_;
}

}  // namespace vesk_service::testing
