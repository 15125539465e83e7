// The argument of a core start, as decoded from a StartClash request.
// A plain value: copy or move it freely between threads.
#pragma once

#include <optional>
#include <string>

namespace vesk_service::core_manager {

struct StartClashPayload {
  std::string bin_path;
  std::string config_dir;
  std::string log_file;
  std::optional<std::string> controller;  // none when absent or JSON null
};

}  // namespace vesk_service::core_manager
