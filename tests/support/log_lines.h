// Log text as tests compare it: one entry per physical line, each record's timestamp cut off
// ("INFO  vesk_service] ..."), continuation lines kept as they are. Pure function; any thread.
#pragma once

#include <string>
#include <vector>

namespace vesk_service::testing {

std::vector<std::string> lines_without_timestamps(const std::string& log);

}  // namespace vesk_service::testing
