/*
 * Reads another process's figures from /proc: a "Field:" line of its status file as a number, or
 * the entries of its fd folder.
 */
#include "support/process_status.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

namespace vesk_service::testing {

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the blanks and stops at " kB", so "VmHWM:  2048 kB" gives 2048.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// A missing process or a refused write goes unreported.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

long count_descriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace vesk_service::testing
