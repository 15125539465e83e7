// systemd: the service's unit file and the systemctl commands that load and unload it. Main
// thread.
#pragma once

#include <string>
#include <string_view>

#include "installer/service_manager.h"
#include "protocol/install_locations.h"

namespace vesk_service::installer {

// The unit for a service whose program is `program` and whose secret is at `secret_path`: ready
// when the service says so (Type=notify), restarted 2 s after it ends however often, output to
// the journal, the machine's /tmp (the socket lives there), hardened only where a core started
// as root loses nothing, enabled for the multi-user target.
std::string unit_text(std::string_view program, std::string_view secret_path);

class SystemdSteps final : public ManagerSteps {
 public:
  std::string definition(std::string_view program, std::string_view secret_path) const override {
    return unit_text(program, secret_path);
  }
  std::string_view definition_failure() const override { return "Write unit failed"; }
  // daemon-reload, enable, restart: each checked, so a reinstall runs the new program.
  Result<void> load(const std::string& definition_path,
                    const std::string& search_path) const override;
  // disable --now.
  void unload(const std::string& search_path) const override;
  // daemon-reload.
  void forget(const std::string& search_path) const override;
};

}  // namespace vesk_service::installer
