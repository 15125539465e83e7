#include "process/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/platform.h"

extern char** environ;

namespace vesk_service::process {
namespace {

using platform::FileDescriptor;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// How often a bounded reap looks again at a child that has closed its outputs but not ended.
// A child that closed them by exiting is reapable within microseconds, so the first looks come
// soon and the interval doubles up to its ceiling for one that is still running.
constexpr std::chrono::microseconds FIRST_REAP_POLL_INTERVAL{100};
constexpr std::chrono::microseconds REAP_POLL_INTERVAL_CEILING{10000};

// Like a shell's lookup, but on the given search path rather than this process's PATH, so the
// caller decides which programs may run.
Result<std::string> resolve(const std::string& program, std::string_view search_path) {
  if (program.empty()) return fail(platform::error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  int error = ENOENT;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view directory = search_path.substr(start, end - start);
    start = end + 1;
    // An empty entry would mean the working directory; a root service never runs from there.
    if (directory.empty()) continue;
    std::string candidate(directory);
    candidate.append("/").append(program);
    struct stat info {};
    if (stat(candidate.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) return candidate;
    error = EACCES;
  }
  return fail(platform::error_text(error));
}

// The posix_spawn() settings of one spawn, released on every path out.
class SpawnSettings {
 public:
  SpawnSettings() {
    error_ = posix_spawn_file_actions_init(&actions_);
    if (error_ != 0) return;
    error_ = posix_spawnattr_init(&attributes_);
    if (error_ != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      return;
    }
    ready_ = true;
    // The service ignores SIGPIPE and its threads may block signals; a child must not inherit
    // either, or a core or `ps` would misbehave on a closed pipe.
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t empty;
    sigemptyset(&empty);
    keep(posix_spawnattr_setsigdefault(&attributes_, &defaults));
    keep(posix_spawnattr_setsigmask(&attributes_, &empty));
    keep(posix_spawnattr_setflags(
        &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)));
  }
  ~SpawnSettings() {
    if (!ready_) return;
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // `pipe_end` is the child's end of a capture pipe, used only for Stream::Kind::Capture.
  void connect(int target, const Stream& stream, int pipe_end) {
    if (!ready_) return;
    switch (stream.kind()) {
      case Stream::Kind::Inherit:
        return;
      case Stream::Kind::NullDevice:
        keep(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0));
        return;
      case Stream::Kind::Capture:
        keep(posix_spawn_file_actions_adddup2(&actions_, pipe_end, target));
        return;
      case Stream::Kind::Descriptor:
        keep(posix_spawn_file_actions_adddup2(&actions_, stream.fd(), target));
        return;
    }
  }

  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  void keep(int error) {
    if (error_ == 0) error_ = error;
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool ready_ = false;
  int error_ = 0;
};

// Reads both capture pipes until each reaches its end, so neither can fill up while the other
// is read. Returns 0, ETIMEDOUT when the deadline passed first, or the errno of a failed read.
int collect(FileDescriptor& output, FileDescriptor& error, std::size_t keep_output,
            std::size_t keep_error, Completion& completion, Deadline deadline) {
  struct Source {
    FileDescriptor* fd;
    std::string* text;
    std::size_t keep;
  };
  Source sources[2] = {{&output, &completion.output, keep_output},
                       {&error, &completion.error, keep_error}};
  char buffer[65536];
  while (true) {
    pollfd fds[2];
    Source* owners[2];
    nfds_t count = 0;
    for (Source& source : sources) {
      if (!source.fd->valid()) continue;
      fds[count] = pollfd{source.fd->get(), POLLIN, 0};
      owners[count++] = &source;
    }
    if (count == 0) return 0;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int ready = poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) return ETIMEDOUT;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t length = read(fds[i].fd, buffer, sizeof buffer);
      if (length > 0) {
        std::string& text = *owners[i]->text;
        const size_t room = owners[i]->keep - std::min(owners[i]->keep, text.size());
        text.append(buffer, std::min(room, static_cast<size_t>(length)));
      } else if (length == 0) {
        owners[i]->fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
}

void* wait_for_child(void* argument) {
  std::unique_ptr<Child> child(static_cast<Child*>(argument));
  (void)child->wait();
  return nullptr;
}

}  // namespace

bool Completion::succeeded() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Child::Child(pid_t pid, FileDescriptor output, FileDescriptor error, std::size_t keep_output,
             std::size_t keep_error)
    : pid_(pid),
      output_(std::move(output)),
      error_(std::move(error)),
      keep_output_(keep_output),
      keep_error_(keep_error),
      exited_(std::make_shared<std::atomic<bool>>(false)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      keep_output_(other.keep_output_),
      keep_error_(other.keep_error_),
      exited_(std::move(other.exited_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    terminate();
    pid_ = std::exchange(other.pid_, 0);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
    keep_output_ = other.keep_output_;
    keep_error_ = other.keep_error_;
    exited_ = std::move(other.exited_);
  }
  return *this;
}

Child::~Child() { terminate(); }

Result<Completion> Child::finish(std::optional<std::chrono::milliseconds> limit) {
  Deadline deadline;
  if (limit) deadline = Clock::now() + *limit;
  Completion completion;
  int collected = collect(output_, error_, keep_output_, keep_error_, completion, deadline);
  // A grandchild may still hold the pipes; the outcome no longer depends on them.
  output_.reset();
  error_.reset();
  if (collected != 0 && collected != ETIMEDOUT) {
    terminate();
    return fail(platform::error_text(collected));
  }
  bool killed = false;
  Result<int> status = reap(deadline, killed);
  if (!status.ok()) return fail(status.error());
  completion.wait_status = status.value();
  completion.timed_out = killed;
  return completion;
}

Result<int> Child::wait() {
  bool killed = false;
  return reap(std::nullopt, killed);
}

void Child::terminate() {
  if (pid_ == 0) return;
  // Unreaped, so the pid is still ours and cannot belong to anyone else.
  ::kill(pid_, SIGKILL);
  bool killed = false;
  (void)reap(std::nullopt, killed);
}

Result<int> Child::reap(Deadline deadline, bool& killed) {
  if (pid_ == 0) return fail(platform::error_text(ECHILD));
  // Wait without reaping first, so the exit flag is set while the pid still belongs to us.
  int options = WEXITED | WNOWAIT | (deadline ? WNOHANG : 0);
  std::chrono::microseconds interval = FIRST_REAP_POLL_INTERVAL;
  while (true) {
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, options) != 0) {
      if (errno == EINTR) continue;
      int error = errno;
      pid_ = 0;
      return fail(platform::error_text(error));
    }
    if (info.si_pid != 0) break;
    if (Clock::now() >= *deadline) {
      ::kill(pid_, SIGKILL);
      killed = true;
      options &= ~WNOHANG;
      continue;
    }
    std::this_thread::sleep_for(interval);
    interval = std::min(interval * 2, REAP_POLL_INTERVAL_CEILING);
  }
  exited_->store(true, std::memory_order_release);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    int error = errno;
    pid_ = 0;
    return fail(platform::error_text(error));
  }
  pid_ = 0;
  return status;
}

Result<Child> spawn(const Command& command, std::string_view search_path) {
  if (command.program.find('\0') != std::string::npos) return fail(platform::error_text(EINVAL));
  for (const std::string& argument : command.arguments) {
    if (argument.find('\0') != std::string::npos) return fail(platform::error_text(EINVAL));
  }
  Result<std::string> path = resolve(command.program, search_path);
  if (!path.ok()) return fail(path.error());
  if (command.input.kind() == Stream::Kind::Capture) return fail(platform::error_text(EINVAL));

  FileDescriptor read_ends[3];
  FileDescriptor write_ends[3];
  const Stream* streams[3] = {&command.input, &command.output, &command.error};
  for (int target = 1; target <= 2; ++target) {
    if (streams[target]->kind() != Stream::Kind::Capture) continue;
    Result<platform::Pipe> pipe = platform::open_pipe();
    if (!pipe.ok()) return fail(pipe.error());
    read_ends[target] = std::move(pipe.value().read_end);
    write_ends[target] = std::move(pipe.value().write_end);
  }

  SpawnSettings settings;
  for (int target = 0; target <= 2; ++target) {
    settings.connect(target, *streams[target], write_ends[target].get());
  }
  if (settings.error() != 0) return fail(platform::error_text(settings.error()));

  // The program is named as the caller gave it; the resolved path is only where it is found.
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& argument : command.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  int error = posix_spawn(&pid, path.value().c_str(), settings.actions(), settings.attributes(),
                          argv.data(), environ);
  if (error != 0) return fail(platform::error_text(error));
  return Child(pid, std::move(read_ends[1]), std::move(read_ends[2]), command.output.keep(),
               command.error.keep());
}

Result<Completion> run(const Command& command, std::string_view search_path,
                       std::optional<std::chrono::milliseconds> limit) {
  Result<Child> child = spawn(command, search_path);
  if (!child.ok()) return fail(child.error());
  return child.value().finish(limit);
}

Result<Completion> run_helper(const Command& command, std::string_view search_path) {
  Result<Completion> finished = run(command, search_path, HELPER_COMMAND_LIMIT);
  if (!finished.ok() || !finished.value().timed_out) return finished;
  return fail("`" + command.program + "` did not finish within " +
              std::to_string(HELPER_COMMAND_LIMIT.count()) + " seconds");
}

Result<void> wait_in_background(Child child) {
  auto owned = std::make_unique<Child>(std::move(child));
  pthread_t thread;
  int error = pthread_create(&thread, nullptr, &wait_for_child, owned.get());
  // On failure `owned` kills and reaps the child as it goes out of scope.
  if (error != 0) return fail(platform::error_text(error));
  (void)owned.release();  // the thread owns the child now
  pthread_detach(thread);
  return {};
}

std::string default_search_path() {
  const char* path = std::getenv("PATH");
  if (path != nullptr) return path;
  size_t size = confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/usr/bin:/bin";
  std::string fallback(size, '\0');
  confstr(_CS_PATH, fallback.data(), size);
  fallback.resize(size - 1);
  return fallback;
}

}  // namespace vesk_service::process
