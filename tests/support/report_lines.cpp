#include "support/report_lines.h"

#include <fcntl.h>

#include <sstream>

namespace vesk_service::testing {

std::string report_line(const std::string& report, const std::string& name) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return "missing";
}

std::string standard_descriptors_line() {
  std::string line = " 0 1 2";
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    // Appended in parts: GCC 12 at -O2 warns falsely (-Wrestrict) on a literal + a new string.
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) line.append(" ").append(std::to_string(fd));
  }
  return line;
}

}  // namespace vesk_service::testing
