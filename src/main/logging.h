// The process-wide levelled logger: one line per record on standard error.
// Configure once with install() before a second thread exists; after that enabled() and log()
// may be called from any thread, and each record is written whole.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_service::logging {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// The filter of VESK_LOG: a default level plus per-target directives.
// "info" sets the default; "vesk_service::process=debug" sets one target and everything below
// it; directives are separated by commas; the longest matching target prefix wins; the empty
// text admits errors only; a directive that cannot be read is ignored.
class Filter {
 public:
  static Filter parse(std::string_view text);

  Level level_for(std::string_view target) const;
  // The most verbose level that any target can reach: the cheap first check.
  Level max_level() const;

 private:
  Level default_level_ = Level::Error;
  std::vector<std::pair<std::string, Level>> directives_;
};

enum class ColorChoice { Auto, Always, Never };

ColorChoice parse_color_choice(const char* style);

// Looks up an environment variable; returns nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// The colour decision made once at start: NO_COLOR, CLICOLOR_FORCE, CLICOLOR, the terminal
// check, TERM and CI, in that order of precedence.
bool decide_color(ColorChoice choice, const EnvLookup& env, bool stderr_is_terminal);

// One whole line, line feed included, exactly as it is written.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::time_t now, bool color);

// Installs the logger. `fd` is borrowed for the life of the process (standard error in the
// service; a pipe or file in tests).
void install(Filter filter, bool color, int fd = 2);

// Reads VESK_LOG and VESK_LOG_STYLE and the colour variables, then installs.
void install_from_environment();

// The check every log statement makes before it formats its message.
bool enabled(Level level);

void log(Level level, std::string_view target, std::string_view message);

}  // namespace vesk_service::logging
