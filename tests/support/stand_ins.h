// A directory of recording stand-ins for system commands, to put first on a search path so a
// test never runs the real command (above all `pkill`, which would signal the whole machine).
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk_service::testing {

class StandIns {
 public:
  // Installs a recording stand-in under each of `commands`.
  explicit StandIns(const std::vector<std::string>& commands);

  const std::string& directory() const { return dir_.path(); }
  // The stand-in directory first, then `rest` (which may be empty).
  std::string search_path(const std::string& rest) const;

  // Makes `command` run with `first_argument` print `error_text` and exit with `status`.
  void fail(const std::string& command, const std::string& first_argument, int status,
            const std::string& error_text) const;
  // Makes `command` run with `first_argument` wait for an hour instead of ending.
  void hang(const std::string& command, const std::string& first_argument) const;
  // Puts a link to a real program into the directory under `name`.
  void link(const std::string& name, const std::string& target) const;

  // One entry per run, in order: the command's name, then its arguments, separated by blanks.
  std::vector<std::string> calls() const;

 private:
  TempDir dir_;
};

}  // namespace vesk_service::testing
