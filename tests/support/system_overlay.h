// The system's folders that an install writes, made throw-away for one test: /etc under an
// overlay whose changes land in a temporary folder, /usr/local and /run on fresh tmpfs, and what
// an install on this machine left in /etc hidden. Only for the work that
// run_in_private_namespace() runs, once it has proven its mount namespace its own: every mount
// here dies with that namespace, and nothing reaches the machine's files. Root; one thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace vesk_service::testing {

class SystemOverlay {
 public:
  SystemOverlay();
  // Takes /etc's overlay away again, so its temporary folder can go.
  ~SystemOverlay();
  SystemOverlay(const SystemOverlay&) = delete;
  SystemOverlay& operator=(const SystemOverlay&) = delete;

  // Whether every mount was made; `reason()` says why not.
  bool ready() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

  // Adds a user `name` with `uid`, whose own group has the same name and number, to /etc/passwd
  // and /etc/group: the overlay's copies, never the machine's.
  void add_user(const std::string& name, uid_t uid) const;

  // Every file an install may have written, /etc's changes and all of /usr/local, with its size
  // and modification time: equal before and after, nothing was written.
  std::string written_files() const;

 private:
  TempDir scratch_;
  [[maybe_unused]] bool etc_overlaid_ = false;  // macOS mounts nothing
  std::string reason_;
};

}  // namespace vesk_service::testing
