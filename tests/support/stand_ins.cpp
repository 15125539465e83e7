/*
 * Installs copies of one recording program under the given command names in a private folder. It
 * also writes per-call control files next to them (.status, .stderr, .hang) and reads back the
 * shared "calls" file.
 */
#include "support/stand_ins.h"

#include <filesystem>
#include <sstream>

#include "support/require.h"

namespace vesk_service::testing {

StandIns::StandIns(const std::vector<std::string>& commands) {
  namespace fs = std::filesystem;
  for (const std::string& command : commands) {
    std::error_code error;
    // copy_file reports an error when the target already exists, so a name repeated in `commands`
    // fails the require.
    fs::copy_file(VESK_RECORDING_STAND_IN, dir_.file(command), error);
    if (!error) fs::permissions(dir_.file(command), fs::perms(0755), error);
    require(!error, "installing the stand-in " + command + ": " + error.message());
  }
}

std::string StandIns::search_path(const std::string& rest) const {
  return rest.empty() ? dir_.path() : dir_.path() + ":" + rest;
}

void StandIns::fail(const std::string& command, const std::string& first_argument, int status,
                    const std::string& error_text) const {
  // File names join the command and its first argument; for example, fail("pkill", "-f", 1,
  // "boom") writes pkill--f.status holding "1" and pkill--f.stderr holding "boom".
  dir_.write_file(command + "-" + first_argument + ".status", std::to_string(status));
  dir_.write_file(command + "-" + first_argument + ".stderr", error_text);
}

void StandIns::hang(const std::string& command, const std::string& first_argument) const {
  dir_.write_file(command + "-" + first_argument + ".hang", "");
}

void StandIns::link(const std::string& name, const std::string& target) const {
  dir_.make_link(name, target);
}

std::vector<std::string> StandIns::calls() const {
  std::vector<std::string> lines;
  // A missing "calls" file reads as empty, which gives no entries.
  std::istringstream in(dir_.read_file("calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vesk_service::testing
