// The one way this service runs another program: look it up on an explicit search path, spawn
// it with chosen standard streams, default signal dispositions and an empty signal mask, then
// collect what it printed and how it ended. Any thread may run commands; a Child is owned by
// one thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"
#include "result.h"

namespace vesk_service::process {

// How one standard stream of a child is connected.
class Stream {
 public:
  enum class Kind { Inherit, NullDevice, Capture, Descriptor };

  static Stream inherit() { return Stream(Kind::Inherit, -1, 0); }
  static Stream null_device() { return Stream(Kind::NullDevice, -1, 0); }
  // Collected in memory by Child::finish(), up to `keep` bytes; the rest is read and dropped, so
  // the child never blocks on a full pipe and never makes the service hold more than that. For
  // standard output and standard error only.
  static Stream capture(std::size_t keep = SIZE_MAX) { return Stream(Kind::Capture, -1, keep); }
  // Borrows `fd` (not one of the standard three) until spawn() returns; the caller closes it.
  static Stream descriptor(int fd) { return Stream(Kind::Descriptor, fd, 0); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  std::size_t keep() const { return keep_; }

 private:
  Stream(Kind kind, int fd, std::size_t keep) : kind_(kind), fd_(fd), keep_(keep) {}
  Kind kind_;
  int fd_;
  std::size_t keep_;
};

struct Command {
  // A name containing '/' is used as a path; any other name is looked up on the search path.
  std::string program;
  std::vector<std::string> arguments;
  Stream input = Stream::inherit();
  Stream output = Stream::inherit();
  Stream error = Stream::inherit();
};

// How a finished command ended, with whatever was captured.
struct Completion {
  int wait_status = 0;  // as waitpid() reports it
  std::string output;
  std::string error;
  bool timed_out = false;  // the limit passed first: the child was killed

  // A normal exit with status 0; a signal or a non-zero status is not.
  bool succeeded() const;
};

// A spawned child that this process still has to reap. Dropping an unreaped Child kills and
// reaps it, so no child is left running unwatched and no zombie remains.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Set once the child has ended, before its pid is released for reuse; whoever may signal the
  // pid later reads it to avoid signalling a stranger.
  std::shared_ptr<const std::atomic<bool>> exit_flag() const { return exited_; }

  // Reads the captured streams to their end and reaps the child. With a limit, a child still
  // running when it expires is killed and reaped; its outcome is then the SIGKILL it died of,
  // with `timed_out` set.
  Result<Completion> finish(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Blocks until the child has ended and reaps it; returns the wait status.
  Result<int> wait();

  // SIGKILL, then reap.
  void terminate();

 private:
  friend Result<Child> spawn(const Command& command, std::string_view search_path);
  Child(pid_t pid, platform::FileDescriptor output, platform::FileDescriptor error,
        std::size_t keep_output, std::size_t keep_error);
  // Sets `killed` when the deadline passed and the child had to be killed.
  Result<int> reap(std::optional<std::chrono::steady_clock::time_point> deadline, bool& killed);

  pid_t pid_ = 0;  // 0 once reaped or moved from
  platform::FileDescriptor output_;
  platform::FileDescriptor error_;
  std::size_t keep_output_ = 0;
  std::size_t keep_error_ = 0;
  std::shared_ptr<std::atomic<bool>> exited_;
};

// Starts `command` without waiting for it. A failure is the command error's text:
// "No such file or directory (os error 2)". A program or argument holding a NUL byte, which the
// system would silently cut short, fails with EINVAL.
Result<Child> spawn(const Command& command, std::string_view search_path);

// spawn(), then finish(limit).
Result<Completion> run(const Command& command, std::string_view search_path,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

// How long a system command the service runs for itself (`kill`, `ps`, `pkill`, `chmod`,
// `launchctl`) may take before it is killed.
inline constexpr std::chrono::seconds HELPER_COMMAND_LIMIT{10};

// run() with HELPER_COMMAND_LIMIT; a command that outlasts it is killed and reaped, and the
// failure says so: "`ps` did not finish within 10 seconds".
Result<Completion> run_helper(const Command& command, std::string_view search_path);

// Hands `child` to a new detached thread that reaps it when it ends. If no thread can be made,
// the child is killed and reaped here and the failure is the system error's text.
Result<void> wait_in_background(Child child);

// The search path of this process (PATH), or the system's default when PATH is unset.
std::string default_search_path();

}  // namespace vesk_service::process
