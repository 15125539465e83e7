// A temporary directory holding the fake core under a file name that contains the core's name
// (the only path in a test that may), its configuration directories and log files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk_service::testing {

class CoreSandbox {
 public:
  CoreSandbox();

  const std::string& bin_path() const { return bin_path_; }
  // For log files and other paths inside the sandbox.
  const TempDir& dir() const { return dir_; }

  // Creates a configuration directory for one fake core and returns its path.
  std::string config_dir(const std::string& name) const;
  // The configuration test of `config` fails with `error_text` on standard error.
  void make_invalid(const std::string& config, const std::string& error_text) const;
  void ignore_sigint(const std::string& config) const;
  void exit_at_once(const std::string& config) const;

  // Waits until the core started with `config` is ready and returns its pid.
  std::optional<std::uint32_t> wait_ready(const std::string& config) const;
  // The command line that core received, program first.
  std::vector<std::string> args(const std::string& config) const;

 private:
  TempDir dir_;
  std::string bin_path_;
};

// True once `pid` no longer names any process, not even one waiting to be reaped.
bool process_gone(std::uint32_t pid);

}  // namespace vesk_service::testing
