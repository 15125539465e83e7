// macOS has no mount namespaces to overlay the system's folders in: every test that needs one
// skips, with the reason.
#include "support/linux_only.h"
#include "support/system_overlay.h"

namespace vesk_service::testing {

SystemOverlay::SystemOverlay()
    : reason_(linux_only("overlays in a private mount namespace").value_or("")) {}

SystemOverlay::~SystemOverlay() = default;

void SystemOverlay::add_user(const std::string&, uid_t) const {}

std::string SystemOverlay::written_files() const { return {}; }

}  // namespace vesk_service::testing
