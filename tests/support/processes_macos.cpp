// macOS: start times from the kernel's process table; launchd reaps orphans by itself.
#include <sys/sysctl.h>

#include <string>

#include "support/processes.h"

namespace vesk_service::testing {

std::string process_start(pid_t pid) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  size_t size = sizeof info;
  // A process that does not exist is no error to sysctl(): it fills in nothing.
  if (sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return {};
  return std::to_string(info.kp_proc.p_starttime.tv_sec);
}

AdoptOrphans::AdoptOrphans() = default;

AdoptOrphans::~AdoptOrphans() = default;

}  // namespace vesk_service::testing
