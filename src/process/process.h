// Signalling and probing other processes by running the system's `kill`, `ps` and `pkill`,
// looked up on the search path the caller passes, each bounded by HELPER_COMMAND_LIMIT. Stateless;
// callable from any thread, and each call blocks until its commands have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "result.h"

namespace vesk_service::process {

enum class Signal { Interrupt, Kill };

// `kill -2 PID` or `kill -9 PID`, all streams on the null device. Its exit status does not
// matter; only a command error, or a `kill` that outlasts its limit, fails.
Result<void> send_signal(std::uint32_t pid, Signal signal, std::string_view search_path);

// `ps -p PID`: true when it exits with status 0, that is, the process is listed.
Result<bool> is_running(std::uint32_t pid, std::string_view search_path);

// SIGINT, then up to 20 probes 100 ms apart, then SIGKILL (with a warn line) for a process still
// listed. Fails with the first command error. `exited`, when given, is the exit flag of a child
// of this process (borrowed for the call): once it is set the pid may belong to someone else,
// so no signal is sent any more and the stop counts as done.
Result<void> stop_process(std::uint32_t pid, std::string_view search_path,
                          const std::atomic<bool>* exited = nullptr);

// `pkill -f PATTERN`; every outcome, including a missing `pkill`, is ignored.
void kill_matching(std::string_view pattern, std::string_view search_path);

}  // namespace vesk_service::process
