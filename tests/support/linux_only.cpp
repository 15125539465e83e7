/*
 * Nothing when uname() reports exactly "Linux"; otherwise, even if uname() fails and leaves the
 * zeroed name empty, a reason naming the facility.
 */
#include "support/linux_only.h"

#include <sys/utsname.h>

namespace vesk_service::testing {

std::optional<std::string> linux_only(std::string_view facility) {
  utsname system{};
  if (uname(&system) == 0 && std::string_view(system.sysname) == "Linux") return std::nullopt;
  return "needs " + std::string(facility) + ", which only Linux has (this system is " +
         system.sysname + ")";
}

}  // namespace vesk_service::testing
