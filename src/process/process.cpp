/*
 * Signals and probes other processes by building `kill`, `ps` and `pkill` commands and running
 * them through run_helper() with the caller's search path. stop_process() strings send_signal()
 * and is_running() together: it interrupts, polls, then kills. No state is kept between calls. The
 * optional exit flag is only read, never written.
 */
#include "process/process.h"

#include <chrono>
#include <string>
#include <thread>

#include "log/log.h"
#include "process/command.h"

namespace vesk_service::process {
namespace {

constexpr log::Target LOG{"vesk_service::process"};
// 20 probes at 100 ms give about two seconds of waiting after SIGINT before SIGKILL, plus the time
// each `ps` run takes.
constexpr int STOP_PROBES = 20;
constexpr std::chrono::milliseconds STOP_PROBE_INTERVAL{100};

// A null flag means the caller has no child's exit to report, so the pid is treated as possibly
// still live.
bool has_exited(const std::atomic<bool>* exited) {
  return exited != nullptr && exited->load(std::memory_order_acquire);
}

}  // namespace

Result<void> send_signal(std::uint32_t pid, Signal signal, std::string_view search_path) {
  Command kill{"kill",
               {signal == Signal::Interrupt ? "-2" : "-9", std::to_string(pid)},
               Stream::null_device(),
               Stream::null_device(),
               Stream::null_device()};
  // Only a failure to run the helper is passed on. The Completion, including kill's exit status,
  // is dropped, so signalling a pid that is already gone still succeeds.
  Result<Completion> finished = run_helper(kill, search_path);
  if (!finished.ok()) return fail(finished.error());
  return {};
}

Result<bool> is_running(std::uint32_t pid, std::string_view search_path) {
  Command ps{"ps",
             {"-p", std::to_string(pid)},
             Stream::inherit(),
             Stream::null_device(),
             Stream::null_device()};
  Result<Completion> finished = run_helper(ps, search_path);
  if (!finished.ok()) return fail(finished.error());
  // A nonzero exit from `ps` reads as "not listed", not as an error.
  return finished.value().succeeded();
}

Result<void> stop_process(std::uint32_t pid, std::string_view search_path,
                          const std::atomic<bool>* exited) {
  // Checked before the first signal so that an exited child's pid, which may now be reused, is
  // never interrupted.
  if (has_exited(exited)) return {};
  Result<void> interrupted = send_signal(pid, Signal::Interrupt, search_path);
  if (!interrupted.ok()) return interrupted;
  for (int probe = 0; probe < STOP_PROBES; ++probe) {
    std::this_thread::sleep_for(STOP_PROBE_INTERVAL);
    Result<bool> running = is_running(pid, search_path);
    if (!running.ok()) return fail(running.error());
    // Listed after our child has ended means the pid is someone else's by now.
    if (!running.value() || has_exited(exited)) return {};
  }
  LOG.warn("Process ", pid, " did not exit after SIGINT, sending SIGKILL");
  // Reached only when all 20 probes found the pid still listed and the flag unset.
  return send_signal(pid, Signal::Kill, search_path);
}

void kill_matching(std::string_view pattern, std::string_view search_path) {
  Command pkill{"pkill",
                {"-f", std::string(pattern)},
                Stream::inherit(),
                Stream::null_device(),
                Stream::null_device()};
  (void)run_helper(pkill, search_path);
}

}  // namespace vesk_service::process
