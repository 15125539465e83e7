// What /proc tells about another process: its memory figures and open descriptors. Linux only,
// as the benchmarks and the load test that read them. Any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace vesk_service::testing {

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field);

// Resets the peak resident size (VmHWM) of `pid` to its current resident size.
void reset_peak(pid_t pid);

// The number of descriptors `pid` has open; -1 when it cannot be read.
long count_descriptors(pid_t pid);

}  // namespace vesk_service::testing
