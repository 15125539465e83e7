/*
 * Chooses the steps object for a manager and runs the commands those steps need. Every command is
 * built by quiet with input from the null device and both outputs captured, then handed to the
 * helper runner with the given search path. run_step turns a command that cannot be run, or one
 * that ends badly, into a failure; run_ignoring_outcome discards both.
 */
#include "installer/service_manager.h"

#include "installer/launchd.h"
#include "installer/systemd.h"
#include "process/command.h"
#include "text/utf8.h"

namespace vesk_service::installer {
namespace {

process::Command quiet(std::string program, std::vector<std::string> arguments) {
  return process::Command{std::move(program), std::move(arguments), process::Stream::null_device(),
                          process::Stream::capture(), process::Stream::capture()};
}

}  // namespace

// With no valid choice: "launchd" gives Launchd, and any other text, empty included, gives
// Systemd.
ServiceManager service_manager_to_remove(const char* setting, std::string_view running) {
  Result<ServiceManager> chosen = protocol::choose_service_manager(setting, running);
  if (chosen.ok()) return chosen.value();
  return running == "launchd" ? ServiceManager::Launchd : ServiceManager::Systemd;
}

// Function-local statics, built once on first call; the references returned stay valid for the
// rest of the program.
const ManagerSteps& steps_for(ServiceManager manager) {
  static const LaunchdSteps launchd;
  static const SystemdSteps systemd;
  switch (manager) {
    case ServiceManager::Launchd:
      return launchd;
    case ServiceManager::Systemd:
      return systemd;
  }
  // Reached only for a value outside the enumeration.
  return launchd;
}

Result<void> run_step(std::string_view what, std::string program,
                      std::vector<std::string> arguments, const std::string& search_path) {
  Result<process::Completion> ran =
      process::run_helper(quiet(std::move(program), std::move(arguments)), search_path);
  // "failed" when the command could not be run, "error" with its captured standard error when it
  // ran and did not succeed, e.g. "systemctl enable error: ...".
  if (!ran.ok()) return fail(with_context(std::string(what) + " failed", ran.error()));
  if (!ran.value().succeeded()) {
    // The captured output is made valid UTF-8 before it goes into the message.
    return fail(with_context(std::string(what) + " error", text::to_valid_utf8(ran.value().error)));
  }
  return {};
}

void run_ignoring_outcome(std::string program, std::vector<std::string> arguments,
                          const std::string& search_path) {
  (void)process::run_helper(quiet(std::move(program), std::move(arguments)), search_path);
}

}  // namespace vesk_service::installer
