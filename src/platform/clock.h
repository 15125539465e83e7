// The time by which deadlines and rates are judged. The service reads the system's steady clock;
// tests pass a clock of their own and move it by hand instead of sleeping. now() may be called
// from any thread.
#pragma once

#include <chrono>

namespace vesk_service::platform {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The system's steady clock; lives for the whole process.
const Clock& steady_clock();

}  // namespace vesk_service::platform
