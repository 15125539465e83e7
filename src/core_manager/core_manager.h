// The record of the proxy core this service started last, and the three operations on it:
// start, stop and status. Called from the request-handling thread; the record's mutex makes the
// object safe to share by reference, and the waiting threads that start() leaves never touch it.
// The children that opened log files with a requester's rights are reaped by whichever operation
// comes next, never waited for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/open_as.h"
#include "platform/platform.h"
#include "result.h"

namespace vesk_service::core_manager {

// What a start is asked to do, and by whom.
struct StartRequest {
  std::string bin_path;
  std::string config_dir;
  std::string log_file;
  std::optional<std::string> controller;  // none: the default address
  // Who sent the request: the log file is opened with this user's rights.
  platform::PeerCredentials requester;
};

struct CoreStatus {
  bool running = false;  // exactly when a pid is recorded; the process itself is not probed
  std::optional<std::uint32_t> pid;
};

class CoreManager {
 public:
  // Looks commands (`kill`, `ps`, `pkill`, and a core named without a path) up on this
  // process's search path as it is now.
  CoreManager();
  // Looks them up on `search_path` (a PATH-like list) instead.
  explicit CoreManager(std::string search_path);
  // And reaps the children that open log files through `wait` (waitpid()'s form) instead of
  // waitpid() itself.
  CoreManager(std::string search_path, platform::ChildReaper::Wait wait);
  CoreManager(const CoreManager&) = delete;
  CoreManager& operator=(const CoreManager&) = delete;

  // Tests the configuration, stops the recorded core and stray ones, waits for the controller
  // port, spawns the new core with its output in the log file and records it.
  Result<void> start(const StartRequest& request);

  // Takes the recorded core out of the record and stops it; succeeds when none is recorded.
  Result<void> stop();

  CoreStatus status() const;

 private:
  struct RecordedCore {
    std::uint32_t pid;
    // Set by the core's waiting thread once the core has ended; stop() then sends no signal.
    std::shared_ptr<const std::atomic<bool>> exited;
  };

  const std::string search_path_;
  // The children that opened log files and were not gone yet; reaped by every operation.
  mutable platform::ChildReaper deputies_;
  mutable std::mutex mutex_;  // guards core_; held only to read, store or take it out
  std::optional<RecordedCore> core_;
};

}  // namespace vesk_service::core_manager
