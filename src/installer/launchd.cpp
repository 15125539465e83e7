/*
 * Builds the LaunchDaemon property list and runs launchctl against the system domain. Only
 * bootstrap takes the definition's path; bootout addresses the job through its system-domain
 * target, and start and stop use the label alone. Among all the load and unload commands, only
 * bootstrap's outcome counts.
 */
#include "installer/launchd.h"

namespace vesk_service::installer {
namespace {

using protocol::SERVICE_LABEL;

// The system-domain target that bootout addresses, "system/" followed by the label.
std::string domain_target() { return "system/" + std::string(SERVICE_LABEL); }

}  // namespace

std::string property_list(std::string_view program) {
  // Built by appending fixed pieces around the label, the program and the log path; RunAtLoad and
  // KeepAlive both true make launchd start the job when loaded and start it again whenever it
  // ends.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>";
  text.append(SERVICE_LABEL);
  text.append(
      "</string>\n"
      "    <key>Program</key>\n"
      "    <string>");
  text.append(program);
  text.append(
      "</string>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>");
  // Standard output and standard error go to the same log file.
  text.append(protocol::LAUNCHD_LOG_PATH);
  text.append(
      "</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>");
  text.append(protocol::LAUNCHD_LOG_PATH);
  text.append(
      "</string>\n"
      "</dict>\n"
      "</plist>");
  return text;
}

std::string LaunchdSteps::definition(std::string_view program,
                                     std::string_view /*secret_path*/) const {
  return property_list(program);
}

Result<void> LaunchdSteps::load(const std::string& definition_path,
                                const std::string& search_path) const {
  // Removes a job left loaded by an earlier install before the new definition is bootstrapped; its
  // outcome is ignored because there may be no such job.
  run_ignoring_outcome("launchctl", {"bootout", domain_target()}, search_path);
  Result<void> bootstrapped = run_step("launchctl bootstrap", "launchctl",
                                       {"bootstrap", "system", definition_path}, search_path);
  if (!bootstrapped.ok()) return bootstrapped;
  // Ignored: RunAtLoad already starts the job once bootstrap succeeds.
  run_ignoring_outcome("launchctl", {"start", std::string(SERVICE_LABEL)}, search_path);
  return {};
}

void LaunchdSteps::unload(const std::string& search_path) const {
  // Stop comes before bootout; both run whatever the other reports.
  run_ignoring_outcome("launchctl", {"stop", std::string(SERVICE_LABEL)}, search_path);
  run_ignoring_outcome("launchctl", {"bootout", domain_target()}, search_path);
}

}  // namespace vesk_service::installer
