// The service managers an install can be for, each as the steps in which they differ: the job's
// definition file, and the commands that load it and unload it. Every command runs with the
// bounded helper runner, standard input on the null device and both outputs captured, so
// nothing it prints reaches the terminal or the log. Main thread; no log lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/install_locations.h"
#include "result.h"

namespace vesk_service::installer {

// The managers are named where vesk-ctl, which looks at an install, can name them too.
using protocol::ServiceManager;

// What uninstall removes: protocol::choose_service_manager()'s choice, or where there is none the
// system's own.
ServiceManager service_manager_to_remove(const char* setting, std::string_view running);

class ManagerSteps {
 public:
  virtual ~ManagerSteps() = default;
  // The definition of a job that runs `program` with its secret at `secret_path`.
  virtual std::string definition(std::string_view program, std::string_view secret_path) const = 0;
  // The context of a failure to write it: "Write plist failed".
  virtual std::string_view definition_failure() const = 0;
  // Loads and starts the job defined at `definition_path`, replacing one that runs. Commands are
  // looked up on `search_path`.
  virtual Result<void> load(const std::string& definition_path,
                            const std::string& search_path) const = 0;
  // Stops the job and unloads it; every failure is passed over.
  virtual void unload(const std::string& search_path) const = 0;
  // Once the definition is gone: makes the manager forget it; every failure is passed over.
  virtual void forget(const std::string& search_path) const = 0;
};

const ManagerSteps& steps_for(ServiceManager manager);

// Runs one step whose outcome counts. Failures: "{what} failed: {why}" when the command cannot
// be run, "{what} error: {its standard error}" when it ends otherwise than with status 0.
Result<void> run_step(std::string_view what, std::string program,
                      std::vector<std::string> arguments, const std::string& search_path);

// Runs one step whose outcome does not change the result of install or uninstall.
void run_ignoring_outcome(std::string program, std::vector<std::string> arguments,
                          const std::string& search_path);

}  // namespace vesk_service::installer
