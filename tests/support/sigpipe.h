// Ignores SIGPIPE for the life of the object, as the service does process-wide, so that a write
// to a closed peer fails with EPIPE instead of ending the test. One at a time, on the thread
// that owns the test. Or puts it back to its default, where a test wants to see it raised.
#pragma once

#include <signal.h>

namespace vesk_service::testing {

class IgnoreSigpipe {
 public:
  IgnoreSigpipe();
  ~IgnoreSigpipe();
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction previous_ {};
};

// Puts SIGPIPE back to what a program that never touched it has: the default action, ending the
// process, and not blocked. For a forked child that shows whether some call raises it.
void default_sigpipe();

}  // namespace vesk_service::testing
