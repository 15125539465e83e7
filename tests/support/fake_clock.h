// A clock that stands still until the test moves it, for code that judges deadlines and rates.
// Read by the code under test on one thread and moved by the test on the same thread.
#pragma once

#include <chrono>

#include "platform/clock.h"

namespace vesk_service::testing {

class FakeClock final : public platform::Clock {
 public:
  TimePoint now() const override { return now_; }
  void advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  // Well away from the clock's zero, which code may use to mean "never".
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
};

}  // namespace vesk_service::testing
