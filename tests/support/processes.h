// What the test support needs of processes where Linux and macOS differ: when a process started
// (which, with its id, names one process even after the id is reused), and taking in the
// processes that lose their parent, so that a test can reap them and know they are gone. One
// implementation file per system, chosen by CMake. Any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace vesk_service::testing {

// When process `pid` started, as the system counts it: clock ticks since boot on Linux (the 22nd
// field of /proc/PID/stat), seconds since the epoch on macOS. Empty when there is no such process.
// tests/support/run_mark.sh reads the same value the same way.
std::string process_start(pid_t pid);

// While it lives, a process below this one that loses its parent becomes this process's child
// instead of init's (Linux's child subreaper), so that the test reaps it as soon as it ends. On
// macOS, launchd reaps such processes at once, and this does nothing. One at a time, on the
// test's own thread.
class AdoptOrphans {
 public:
  AdoptOrphans();
  ~AdoptOrphans();
  AdoptOrphans(const AdoptOrphans&) = delete;
  AdoptOrphans& operator=(const AdoptOrphans&) = delete;
};

}  // namespace vesk_service::testing
