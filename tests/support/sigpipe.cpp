/*
 * Sets SIGPIPE to be ignored for one scope, keeping the previous action to restore later, or
 * resets it to the default and unblocks it.
 */
#include "support/sigpipe.h"

namespace vesk_service::testing {

IgnoreSigpipe::IgnoreSigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous_);
}

IgnoreSigpipe::~IgnoreSigpipe() { sigaction(SIGPIPE, &previous_, nullptr); }

void default_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Resetting the action alone is not enough, because a blocked SIGPIPE would still never end the
  // process.
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

}  // namespace vesk_service::testing
