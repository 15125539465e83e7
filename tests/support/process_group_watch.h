// What a test starts ends with the test, however the test ends. A watcher process (the
// vesk_group_watcher program), started in a process group of its own, reads a connection whose
// other end only this object holds; should the test die without saying it is done (a crash,
// SIGKILL, a runner's timeout), that end closes and the watcher SIGKILLs the watched process
// group. On a normal end the test says it is done and the watcher kills nothing, so that a group
// id the system has since given to others is never signalled. One thread; the descriptor it
// holds is close-on-exec, so no program the test starts keeps the watcher waiting.
#pragma once

#include <sys/types.h>

#include "platform/file_descriptor.h"

namespace vesk_service::testing {

class ProcessGroupWatch {
 public:
  // Starts a watcher of the process group `group` (a group id above 1); without one (the
  // watcher could not be started) the test runs on, unwatched, and `watching()` is false.
  explicit ProcessGroupWatch(pid_t group);
  // Releases the group, as release() does.
  ~ProcessGroupWatch();
  ProcessGroupWatch(const ProcessGroupWatch&) = delete;
  ProcessGroupWatch& operator=(const ProcessGroupWatch&) = delete;

  bool watching() const { return watcher_ > 0; }
  // Tells the watcher that the group needs watching no more (its processes have ended, or are
  // about to be ended by the test itself), then reaps the watcher. Idempotent.
  void release();

 private:
  pid_t watcher_ = -1;
  platform::FileDescriptor to_watcher_;  // its closing without a byte kills the group
};

}  // namespace vesk_service::testing
