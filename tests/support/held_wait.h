// A stand-in for waitpid() behind the seam of platform::ChildReaper that holds every child as
// not yet gone, as a child that its user stopped between its answer and its end would be, until
// the test releases them. Any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/open_as.h"

namespace vesk_service::testing {

class HeldWait {
 public:
  // The wait to give the reaper; borrows this object, which must outlive the reaper.
  platform::ChildReaper::Wait wait();

  // From now on the children are reported as they are, and a held blocking wait goes on.
  void release();
  // Whether anyone asked to wait for a child until it is gone, by a blocking wait or by asking
  // about a held child over and over: what must never happen.
  bool asked_to_block() const;
  // The children asked about while held, and those reaped since the release.
  std::vector<pid_t> held() const;
  std::vector<pid_t> reaped() const;

 private:
  pid_t answer(pid_t child, int* status, int options);

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable released_;
  bool holding_ = true;
  bool blocked_ = false;
  std::vector<pid_t> held_;
  std::vector<pid_t> reaped_;
};

}  // namespace vesk_service::testing
