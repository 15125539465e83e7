// Opening a file with another user's rights: what a root service does for a path that a client
// named, so that root opens nothing the client could not. A short-lived child takes the user's
// identity, opens the path and hands the descriptor back; it is killed once it has answered (or
// failed to) and reaped only when it is already gone, so no child can hold up its caller. Any
// thread; the child makes only async-signal-safe calls between fork() and its end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"

namespace vesk_service::platform {

// An open that takes longer is stuck (a hung network file system, say); the child is killed.
constexpr std::chrono::milliseconds OPEN_AS_LIMIT{10000};

// A user as the system checks access: user, group, and supplementary groups.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// `uid` with the primary group `gid` and the supplementary groups of the user database's entry
// for `uid` (getgrouplist()); a uid without an entry gets none.
Identity identity_of(uid_t uid, gid_t gid);

// The children that open_file_as() has killed but that were not gone yet when it returned. They
// are reaped by a later reap(), never waited for: a child the kernel has not yet ended (or that
// its user stopped) must not hold up the caller. Safe from any thread.
class ChildReaper {
 public:
  // waitpid()'s form. The service passes waitpid() itself; a test may hold a child as not gone.
  using Wait = std::function<pid_t(pid_t child, int* status, int options)>;

  ChildReaper();
  explicit ChildReaper(Wait wait);
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Sends `child` SIGKILL and reaps it if it is gone already; keeps it for reap() otherwise.
  void end(pid_t child);
  // Reaps every kept child that is gone by now, without waiting for the others. With none kept,
  // as on every request but the rare one after a start, it costs one load.
  void reap() {
    if (kept_count_.load(std::memory_order_acquire) != 0) reap_now();
  }
  // How many children are kept.
  std::size_t waiting() const;

 private:
  void reap_now();
  void reap_kept();  // with mutex_ held

  const Wait wait_;
  mutable std::mutex mutex_;  // guards kept_
  std::vector<pid_t> kept_;
  std::atomic<std::size_t> kept_count_{0};  // kept_.size(), set with mutex_ held
};

// open(2) of `path` with `flags` (O_CLOEXEC added) and `mode`, made by a child process that has
// taken `identity` and the caller's file-creation mask: the path is resolved, and a new file
// created and owned, as that user. Only root can take another identity. Invalid, with errno set
// to the child's error (ETIMEDOUT when it did not answer within `limit`), on failure. Once the
// answer is read, or has failed, the child is handed to `reaper` to end.
FileDescriptor open_file_as(const Identity& identity, const std::string& path, int flags,
                            mode_t mode, ChildReaper& reaper,
                            std::chrono::milliseconds limit = OPEN_AS_LIMIT);

}  // namespace vesk_service::platform
