// launchd: the LaunchDaemon's property list and the launchctl commands that load and unload it.
// Main thread.
#pragma once

#include <string>
#include <string_view>

#include "installer/service_manager.h"
#include "protocol/install_locations.h"

namespace vesk_service::installer {

// The job definition for a daemon whose program is `program`, without a final line feed.
std::string property_list(std::string_view program);

class LaunchdSteps final : public ManagerSteps {
 public:
  // The secret's place is the service's own default, so the property list does not name it.
  std::string definition(std::string_view program, std::string_view secret_path) const override;
  std::string_view definition_failure() const override { return "Write plist failed"; }
  // bootout (outcome ignored), bootstrap (checked), start (outcome ignored).
  Result<void> load(const std::string& definition_path,
                    const std::string& search_path) const override;
  // stop, then bootout.
  void unload(const std::string& search_path) const override;
  void forget(const std::string& /*search_path*/) const override {}
};

}  // namespace vesk_service::installer
