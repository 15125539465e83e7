/*
 * Splits text on newlines and cuts a fixed 22-character timestamp prefix off each line that
 * carries one.
 */
#include "support/log_lines.h"

#include <sstream>

namespace vesk_service::testing {

std::vector<std::string> lines_without_timestamps(const std::string& log) {
  // "[2025-01-31T08:15:02Z " comes before the level.
  constexpr std::size_t TIMESTAMP_LENGTH = 22;
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Lines no longer than the prefix, or not shaped like it, pass through whole.
    if (line.size() > TIMESTAMP_LENGTH && line[0] == '[' && line[TIMESTAMP_LENGTH - 1] == ' ') {
      line.erase(0, TIMESTAMP_LENGTH);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vesk_service::testing
