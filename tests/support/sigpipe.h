// Ignores SIGPIPE for the life of the object, as the service does process-wide, so that a write
// to a closed peer fails with EPIPE instead of ending the test. One at a time, on the thread
// that owns the test.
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

}  // namespace vesk_service::testing
