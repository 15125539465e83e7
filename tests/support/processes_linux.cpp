// Linux: start times from /proc, orphans taken in as the child subreaper.
#include <sys/prctl.h>

#include <fstream>
#include <sstream>

#include "support/processes.h"

namespace vesk_service::testing {

std::string process_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream content;
  content << in.rdbuf();
  const std::string stat = content.str();
  // The program's name comes second, in parentheses, and may hold blanks and parentheses of its
  // own: the fields are counted from the last ')'. The start time is the 20th field after it.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int index = 0; index < 20; ++index) {
    if (!(fields >> field)) return {};
  }
  return field;
}

AdoptOrphans::AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

AdoptOrphans::~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

}  // namespace vesk_service::testing
