/*
 * Builds the mark from getpid() and process_start() once, in a function-local static, and puts it
 * into mkdtemp folder names.
 */
#include "support/run_mark.h"

#include <stdlib.h>
#include <unistd.h>

#include "support/processes.h"
#include "support/require.h"

namespace vesk_service::testing {
namespace {

std::string own_mark() {
  const pid_t pid = ::getpid();
  const std::string start = process_start(pid);
  require(!start.empty(), "this process's start time, for the run's mark");
  return std::to_string(pid) + "-" + start;
}

}  // namespace

const std::string& run_mark() {
  static const std::string mark = own_mark();
  return mark;
}

std::string make_marked_folder(const std::string& base, const std::string& prefix) {
  std::string pattern = base + "/" + prefix + "." + run_mark() + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in pattern's buffer in place, so pattern is then the new folder's
  // path.
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

}  // namespace vesk_service::testing
