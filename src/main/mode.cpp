/*
 * Picks the mode from the first argument alone: "install" or "uninstall", otherwise the service.
 */
#include "main/mode.h"

#include <string_view>

namespace vesk_service {

Mode select_mode(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return Mode::Service;
  std::string_view first(argv[1]);
  if (first == "install") return Mode::Install;
  if (first == "uninstall") return Mode::Uninstall;
  return Mode::Service;
}

}  // namespace vesk_service
