// The process-wide levelled logger: one line per record on standard error. Every module logs
// through a Target of its own, which checks the level before it builds the line. Messages are
// written with their control characters escaped, so that no text a client sent can act on a
// terminal or forge a record. Configure once with install() before a second thread exists; after
// that any thread may log, and each record is written whole. Depends only on the text module.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_service::log {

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

// How a record's lines begin: as they are, or, for the systemd journal, each physical line
// with the record's syslog priority ("<3>" error, "<4>" warn, "<6>" info, "<7>" debug and
// trace), since the journal files every line on its own.
enum class LinePrefix { None, Priority };

// Whether `fd` is the journal's stream: JOURNAL_STREAM (`journal_stream`, "device:inode" in
// decimal) names the device and inode of the very file `fd` is open on.
bool is_journal_stream(const char* journal_stream, int fd);

// One whole record, line feed included, exactly as it is written: a line feed in the message
// continues on an indented line, other control characters appear as \u{..} and bytes that are
// not UTF-8 as \xHH.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::time_t now, bool color, LinePrefix prefix = LinePrefix::None);

// The wall clock that records are stamped with, in whole seconds since the epoch: the system's in
// the service, one a test moves by hand in tests. Called once per record, from any thread.
using WallClock = std::time_t (*)();
std::time_t system_time();

// Installs the logger. `fd` is borrowed for the life of the process (standard error in the
// service; a pipe or file in tests).
void install(Filter filter, bool color, int fd = 2, LinePrefix prefix = LinePrefix::None,
             WallClock clock = system_time);

// Reads VESK_LOG and VESK_LOG_STYLE, the colour variables and JOURNAL_STREAM, then installs.
// JOURNAL_STREAM then leaves the environment, so that no child takes the service's stream for
// its own: call before any thread or child exists.
void install_from_environment();

// Writes `text` and a line feed where records go, outside the record format: the start-up
// refusals and the fatal-error report, which must reach the log whatever the filter. Under the
// journal each line carries the error priority.
void write_report(std::string_view text);

// The check every log statement makes before it formats its message.
bool enabled(Level level);

// Writes one record, if the filter admits its level for `target`.
void write(Level level, std::string_view target, std::string_view message);

// One part of a message: a text, borrowed, or an integer, written out in the part itself.
class MessagePart {
 public:
  MessagePart(std::string_view text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  template <class Integer>
  requires std::integral<Integer> &&(!std::same_as<Integer, bool>)&&(!std::same_as<Integer, char>)
      MessagePart(Integer number) {  // NOLINT(google-explicit-constructor)
    auto [end, error] = std::to_chars(digits_, digits_ + sizeof digits_, number);
    (void)error;  // 24 bytes hold any 64-bit number
    digit_count_ = static_cast<std::size_t>(end - digits_);
  }
  MessagePart(const MessagePart&) = delete;
  MessagePart& operator=(const MessagePart&) = delete;

  std::string_view text() const {
    return digit_count_ != 0 ? std::string_view(digits_, digit_count_) : text_;
  }

 private:
  std::string_view text_;
  char digits_[24];
  std::size_t digit_count_ = 0;
};

// The same with the message given as its parts, one after the other: the line is built from
// them directly.
void write(Level level, std::string_view target, std::span<const MessagePart> parts);

// A module's handle on the logger: its target, and the message built from its parts only when
// the level is admitted. Parts are texts and integers: LOG.info("mihomo stopped (pid ", pid, ")").
class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}

  template <class... Parts>
  void error(const Parts&... parts) const {
    emit(Level::Error, parts...);
  }
  template <class... Parts>
  void warn(const Parts&... parts) const {
    emit(Level::Warn, parts...);
  }
  template <class... Parts>
  void info(const Parts&... parts) const {
    emit(Level::Info, parts...);
  }

  std::string_view name() const { return name_; }

 private:
  template <class... Parts>
  void emit(Level level, const Parts&... parts) const {
    if (!enabled(level)) return;
    const MessagePart message[] = {MessagePart(part_of(parts))...};
    write(level, name_, message);
  }

  // Texts as views; integers as they are.
  template <class Part>
  static auto part_of(const Part& part) {
    if constexpr (std::integral<Part> && !std::same_as<Part, bool> && !std::same_as<Part, char>) {
      return part;
    } else {
      return std::string_view(part);
    }
  }

  std::string_view name_;
};

}  // namespace vesk_service::log
