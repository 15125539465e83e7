// macOS has no namespaces: every test that needs one skips, with the reason.
#include "support/linux_only.h"
#include "support/private_namespace.h"

namespace vesk_service::testing {

std::string namespace_identity(const std::string&) { return {}; }

std::optional<std::string> private_namespace_unavailable(Isolation) {
  return linux_only("private namespaces");
}

NamespaceRun run_in_private_namespace(Isolation, const std::function<void()>&, bool (*)()) {
  NamespaceRun run;
  run.unavailable = linux_only("private namespaces");
  return run;
}

}  // namespace vesk_service::testing
