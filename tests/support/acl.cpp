/*
 * Sets POSIX ACL entries by running setfacl, found on PATH, and returns a reason string instead of
 * failing so that the caller can skip. Non-Linux systems get linux_only's reason before any
 * search. The tool's location is looked up once per process and then reused.
 */
#include "support/acl.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/linux_only.h"
#include "support/service_process.h"

namespace vesk_service::testing {
namespace {

// setfacl's path on the search path; empty when it is not there.
std::string find_setfacl() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/setfacl";
    // Empty fields, as in "a::b" or a trailing colon, are skipped rather than taken as the current
    // directory.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

std::optional<std::string> set_acl(const std::string& path, const std::string& entries) {
  if (auto reason = linux_only("POSIX ACLs set with setfacl")) return reason;
  // Found on the first call and kept for the whole process.
  static const std::string setfacl = find_setfacl();
  if (setfacl.empty()) return "setfacl is missing (Debian package acl)";
  const ProgramOutcome set = run_program(setfacl, {"-m", entries, path}, {});
  if (set.exit_code == 0) return std::nullopt;
  return "setfacl -m " + entries + " failed here: " + set.err;
}

}  // namespace vesk_service::testing
