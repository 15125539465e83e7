/*
 * Drives the fake core through marker files in each configuration directory. The test writes
 * invalid, ignore-sigint or exit-at-once before the start, then reads back pid and args as the
 * core wrote them. The core writes pid after args, so once pid is there, args is too.
 */
#include "support/core_sandbox.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "support/wait.h"

namespace vesk_service::testing {

CoreSandbox::CoreSandbox() { bin_path_ = dir_.make_link("mihomo", VESK_FAKE_CORE); }

std::string CoreSandbox::config_dir(const std::string& name) const {
  return dir_.make_directory(name);
}

void CoreSandbox::make_invalid(const std::string& config, const std::string& error_text) const {
  dir_.write_file(config + "/invalid", error_text);
}

void CoreSandbox::ignore_sigint(const std::string& config) const {
  dir_.write_file(config + "/ignore-sigint", "");
}

void CoreSandbox::exit_at_once(const std::string& config) const {
  dir_.write_file(config + "/exit-at-once", "");
}

std::optional<std::uint32_t> CoreSandbox::wait_ready(const std::string& config) const {
  // Gives nothing when wait_until's bound runs out, and likewise when the pid text does not parse.
  if (!wait_until([&] { return dir_.exists(config + "/pid"); })) return std::nullopt;
  std::string text = dir_.read_file(config + "/pid");
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc{}) return std::nullopt;
  return pid;
}

std::vector<std::string> CoreSandbox::args(const std::string& config) const {
  std::vector<std::string> lines;
  std::istringstream in(dir_.read_file(config + "/args"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool process_gone(std::uint32_t pid) {
  // Signal 0 only checks that the pid exists. A zombie still counts as existing, and EPERM also
  // means the process exists.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace vesk_service::testing
