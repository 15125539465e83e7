// Linked into the coverage build's service alone: the service has no orderly end, so a SIGTERM
// (what the tests send first) writes its coverage profile before the process goes. The product
// installs no handler for it.
#include <signal.h>
#include <unistd.h>

extern "C" int __llvm_profile_write_file(void);  // NOLINT: the profile runtime's own name

namespace {

void write_profile_and_end(int /*signal*/) {
  __llvm_profile_write_file();
  ::_exit(0);
}

// Installed before main() runs.
[[maybe_unused]] const bool INSTALLED = [] {
  struct sigaction action {};
  action.sa_handler = write_profile_and_end;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}();

}  // namespace
