// Acting as another local user, as the door tests must: work done in a forked child that drops
// to the user (its group the same number, no supplementary groups) before it starts, and a
// listener that such a user holds at a socket path. Root only; one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/file_descriptor.h"

namespace vesk_service::testing {

// Runs `work` as `user` in a child process and returns the text it produced; "<child failed>"
// when the child could not drop to the user or did not end normally.
std::string as_user(uid_t user, const std::function<std::string()>& work);

// Connects to `path` and returns "connected", or the system's text for the failure.
std::string try_connect(const std::string& path);

// A listener at `path` held by another user's process, as one who got to the path first would
// hold it. With `full_queue` it fills its own queue, so that further connects find it full.
class ForeignListener {
 public:
  ForeignListener(uid_t user, const std::string& path, bool full_queue);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Whether it listens; false when the child could not bind.
  bool listening() const { return listening_; }
  // Accepts whatever waits, reads what was sent to it, ends the child and returns how many bytes
  // it received (its own connections that filled the queue included, which send nothing).
  std::size_t finish();

 private:
  pid_t child_ = -1;
  platform::FileDescriptor control_;  // closing it tells the child to finish
  platform::FileDescriptor results_;  // "ready", then the byte count
  bool listening_ = false;
};

}  // namespace vesk_service::testing
