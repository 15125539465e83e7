#include "core_manager/core_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core_manager/controller.h"
#include "log/log.h"
#include "platform/file_descriptor.h"
#include "platform/guarded_open.h"
#include "platform/open_as.h"
#include "platform/platform.h"
#include "process/command.h"
#include "process/process.h"
#include "text/utf8.h"

namespace vesk_service::core_manager {
namespace {

constexpr log::Target LOG{"vesk_service::core_manager"};
// Every process whose command line contains this is taken for a stray core.
constexpr std::string_view CORE_NAME = "mihomo";
constexpr std::string_view SPAWN_FAILED = "Failed to spawn mihomo";
// A configuration test that hangs must not hold the request thread forever.
constexpr std::chrono::milliseconds CONFIG_TEST_LIMIT{30000};
// What a failed configuration test may say: plenty for a reason, far below the frame limit.
constexpr std::size_t CONFIG_TEST_ERROR_KEPT = std::size_t{64} * 1024;

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

Failure refuse_log_file(const std::string& path, mode_t mode) {
  return fail("the log file " + path + " is " + kind_of(mode) +
              "; it must be a regular file or a character device");
}

// Opens the log file with the rights of whoever asked for the start, so that root creates,
// follows or truncates nothing there that the requester could not. The requester's own rights
// are taken in a child, unless they are root's or this service's own (or the service is not
// root, and so cannot take another's); then the path is walked without following any link but
// root's and the service user's, since another user's link could lead root anywhere. `opener`
// is set to whose rights the file was opened with.
platform::GuardedOpen open_as_requester(const std::string& path,
                                        const platform::PeerCredentials& requester,
                                        platform::ChildReaper& deputies, uid_t& opener) {
  constexpr int FLAGS = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const uid_t self = ::geteuid();
  if (self != 0 || requester.uid == 0 || requester.uid == self) {
    opener = self;
    return platform::open_through_trusted_links(path, FLAGS, 0666, self);
  }
  opener = requester.uid;
  platform::GuardedOpen opened;
  opened.file = platform::open_file_as(platform::identity_of(requester.uid, requester.gid), path,
                                       FLAGS, 0666, deputies);
  if (!opened.file.valid()) opened.error = errno;
  return opened;
}

// The core's output file, checked before anything is written to it. A link in the last
// component is not followed, and links above it only as far as the requester may go, and for
// root only when root owns them: the service runs as root, and a link planted there would have
// it truncate a file of the link's choosing. The open does not wait (a FIFO would hold the request
// loop until someone opened its other end, and then hand them the core's output), and nothing is
// truncated until the file is known to be a regular file with no other name (else a client could
// clear a file it has no name for) or a character device such as the null device, and to belong to
// the requester or root (another user's file would let that user read or forge the core's output).
Result<platform::FileDescriptor> open_log_file(const std::string& path,
                                               const platform::PeerCredentials& requester,
                                               platform::ChildReaper& deputies) {
  uid_t opener = 0;
  platform::GuardedOpen opened = open_as_requester(path, requester, deputies, opener);
  if (opened.link_owner) {
    return fail("the log file " + path + " passes through a link of uid " +
                std::to_string(*opened.link_owner));
  }
  platform::FileDescriptor file = std::move(opened.file);
  struct stat info {};
  if (!file.valid()) {
    const int error = opened.error;
    // A FIFO nobody reads, or a socket, cannot be opened for writing at all.
    if (error == ENXIO && ::lstat(path.c_str(), &info) == 0) {
      return refuse_log_file(path, info.st_mode);
    }
    return fail(platform::error_text(error));
  }
  if (::fstat(file.get(), &info) != 0) return fail(platform::last_error_text());
  if (S_ISREG(info.st_mode)) {
    if (info.st_nlink != 1) {
      return fail("the log file " + path + " has " + std::to_string(info.st_nlink) +
                  " hard links; it must have only one");
    }
  } else if (!S_ISCHR(info.st_mode)) {
    return refuse_log_file(path, info.st_mode);
  }
  if (info.st_uid != 0 && info.st_uid != requester.uid && info.st_uid != opener) {
    return fail("the log file " + path + " belongs to uid " + std::to_string(info.st_uid));
  }
  if (S_ISREG(info.st_mode) && ::ftruncate(file.get(), 0) != 0) {
    return fail(platform::last_error_text());
  }
  // The core writes to it as to any file: waiting when it must.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(platform::last_error_text());
  }
  return file;
}

}  // namespace

CoreManager::CoreManager() : CoreManager(process::default_search_path()) {}

CoreManager::CoreManager(std::string search_path) : search_path_(std::move(search_path)) {}

CoreManager::CoreManager(std::string search_path, platform::ChildReaper::Wait wait)
    : search_path_(std::move(search_path)), deputies_(std::move(wait)) {}

Result<void> CoreManager::start(const StartRequest& payload) {
  deputies_.reap();
  // Its standard output is read and dropped; its standard error is the reason a client sees.
  process::Command test{payload.bin_path,
                        {"-d", payload.config_dir, "-t"},
                        process::Stream::null_device(),
                        process::Stream::capture(0),
                        process::Stream::capture(CONFIG_TEST_ERROR_KEPT)};
  Result<process::Completion> tested = process::run(test, search_path_, CONFIG_TEST_LIMIT);
  if (!tested.ok()) return fail(with_context("Config test execution failed", tested.error()));
  if (!tested.value().succeeded()) {
    return fail(
        with_context("Config validation failed", text::to_valid_utf8(tested.value().error)));
  }

  // A core that cannot be stopped must not prevent a new one; its failure is not the client's.
  (void)stop();
  process::kill_matching(CORE_NAME, search_path_);

  std::string controller = controller_text(payload.controller);
  wait_for_port_release(probe_address(controller));

  Result<platform::FileDescriptor> opened =
      open_log_file(payload.log_file, payload.requester, deputies_);
  if (!opened.ok()) return fail(with_context(SPAWN_FAILED, opened.error()));
  platform::FileDescriptor output = std::move(opened).value();
  platform::FileDescriptor error = platform::duplicate(output.get());
  if (!error.valid()) return fail(with_context(SPAWN_FAILED, platform::last_error_text()));

  process::Command core{payload.bin_path,
                        {"-d", payload.config_dir, "-ext-ctl", controller},
                        process::Stream::inherit(),
                        process::Stream::descriptor(output.get()),
                        process::Stream::descriptor(error.get())};
  Result<process::Child> spawned = process::spawn(core, search_path_);
  output.reset();
  error.reset();
  if (!spawned.ok()) return fail(with_context(SPAWN_FAILED, spawned.error()));

  std::uint32_t pid = spawned.value().pid();
  std::shared_ptr<const std::atomic<bool>> exited = spawned.value().exit_flag();
  Result<void> waiting = process::wait_in_background(std::move(spawned).value());
  if (!waiting.ok()) return fail(with_context(SPAWN_FAILED, waiting.error()));

  LOG.info("mihomo started with pid ", pid, " via service");
  std::lock_guard<std::mutex> lock(mutex_);
  core_ = RecordedCore{pid, std::move(exited)};
  return {};
}

Result<void> CoreManager::stop() {
  deputies_.reap();
  std::optional<RecordedCore> core;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    core = std::exchange(core_, std::nullopt);
  }
  if (!core) return {};
  Result<void> stopped = process::stop_process(core->pid, search_path_, core->exited.get());
  if (!stopped.ok()) {
    return fail(with_context("Failed to kill mihomo (pid " + std::to_string(core->pid) + ")",
                             stopped.error()));
  }
  LOG.info("mihomo stopped (pid ", core->pid, ")");
  return {};
}

[[gnu::hot]] CoreStatus CoreManager::status() const {
  deputies_.reap();
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (core_) pid = core_->pid;
  }
  return CoreStatus{pid.has_value(), pid};
}

}  // namespace vesk_service::core_manager
