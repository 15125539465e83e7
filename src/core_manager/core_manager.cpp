#include "core_manager/core_manager.h"

#include <fcntl.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "core_manager/controller.h"
#include "log/log.h"
#include "platform/file_descriptor.h"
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

}  // namespace

CoreManager::CoreManager() : CoreManager(process::default_search_path()) {}

CoreManager::CoreManager(std::string search_path) : search_path_(std::move(search_path)) {}

Result<void> CoreManager::start(const StartClashPayload& payload) {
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

  // A link in the last component is not followed: the service runs as root, and a link planted
  // there would have it truncate a file of the link's choosing.
  platform::FileDescriptor output =
      platform::open_file(payload.log_file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!output.valid()) return fail(with_context(SPAWN_FAILED, platform::last_error_text()));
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

CoreStatus CoreManager::status() const {
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (core_) pid = core_->pid;
  }
  return CoreStatus{pid.has_value(), pid};
}

}  // namespace vesk_service::core_manager
