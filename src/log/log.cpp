#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "text/escape.h"

namespace vesk_service::log {
namespace {

struct Logger {
  Filter filter = Filter::parse("info");
  bool color = false;
  int fd = 2;
  LinePrefix prefix = LinePrefix::None;
  WallClock clock = system_time;
  // Counts install()s, so that what a thread keeps of its last record is known to be stale.
  unsigned installs = 0;
  std::mutex write_mutex;  // guards writes to fd, so records never interleave
};

Logger& logger() {
  static Logger instance;
  return instance;
}

// Checked before any formatting; relaxed is enough because it is set before threads start.
std::atomic<Level> max_level{Level::Info};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool parse_level(std::string_view text, Level& level) {
  static constexpr std::pair<std::string_view, Level> NAMES[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, value] : NAMES) {
    if (equals_ignoring_case(text, name)) {
      level = value;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The level between the time and the target, padded to five characters and set off by a blank
// on each side; in colour, its colour and the reset around it.
std::string_view level_text(Level level, bool color) {
  switch (level) {
    case Level::Error:
      return color ? " \x1b[1m\x1b[31mERROR\x1b[0m " : " ERROR ";
    case Level::Warn:
      return color ? " \x1b[33mWARN \x1b[0m " : " WARN  ";
    case Level::Info:
      return color ? " \x1b[32mINFO \x1b[0m " : " INFO  ";
    case Level::Debug:
      return color ? " \x1b[34mDEBUG\x1b[0m " : " DEBUG ";
    case Level::Trace:
      return color ? " \x1b[36mTRACE\x1b[0m " : " TRACE ";
    case Level::Off:
      return color ? " OFF  \x1b[0m " : " OFF   ";
  }
  return "";
}

std::string_view priority(Level level) {
  switch (level) {
    case Level::Error:
      return "<3>";
    case Level::Warn:
      return "<4>";
    case Level::Info:
      return "<6>";
    case Level::Debug:
    case Level::Trace:
    case Level::Off:
      return "<7>";
  }
  return "";
}

// The brackets around the time, the level and the target, with the blank after them.
constexpr std::string_view OPEN = "[";
constexpr std::string_view CLOSE = "] ";
constexpr std::string_view COLORED_OPEN = "\x1b[90m[\x1b[0m";
constexpr std::string_view COLORED_CLOSE = "\x1b[90m]\x1b[0m ";

// "2025-01-31T08:15:02Z": UTC, in whole seconds.
constexpr std::size_t TIME_TEXT_SIZE = 20;

void put_two_digits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

void write_time_text(std::time_t now, char* out) {
  std::tm parts{};
  gmtime_r(&now, &parts);
  const int year = parts.tm_year + 1900;
  put_two_digits(out, year / 100 % 100);
  put_two_digits(out + 2, year % 100);
  out[4] = '-';
  put_two_digits(out + 5, parts.tm_mon + 1);
  out[7] = '-';
  put_two_digits(out + 8, parts.tm_mday);
  out[10] = 'T';
  put_two_digits(out + 11, parts.tm_hour);
  out[13] = ':';
  put_two_digits(out + 14, parts.tm_min);
  out[16] = ':';
  put_two_digits(out + 17, parts.tm_sec);
  out[19] = 'Z';
}

// The time text of the last second asked for: records logged within one second share it, made
// once. One thread.
class TimeText {
 public:
  std::string_view at(std::time_t now) {
    if (!made_ || now != second_) {
      write_time_text(now, text_);
      second_ = now;
      made_ = true;
    }
    return {text_, TIME_TEXT_SIZE};
  }

 private:
  bool made_ = false;
  std::time_t second_ = 0;
  char text_[TIME_TEXT_SIZE];
};

bool non_empty(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view directive = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (directive.empty()) continue;
    size_t equals = directive.find('=');
    Level level;
    if (equals == std::string_view::npos) {
      if (parse_level(directive, level)) {
        filter.default_level_ = level;
      } else if (directive.find_first_of(" \t") == std::string_view::npos) {
        // A bare target name admits everything from that target.
        filter.directives_.emplace_back(std::string(directive), Level::Trace);
      }
      continue;
    }
    std::string_view target = trim(directive.substr(0, equals));
    if (target.empty() || !parse_level(trim(directive.substr(equals + 1)), level)) continue;
    filter.directives_.emplace_back(std::string(target), level);
  }
  return filter;
}

[[gnu::hot]] Level Filter::level_for(std::string_view target) const {
  Level level = default_level_;
  size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, directive_level] : directives_) {
    if (target.starts_with(prefix) && (!matched || prefix.size() >= best)) {
      level = directive_level;
      best = prefix.size();
      matched = true;
    }
  }
  return level;
}

Level Filter::max_level() const {
  Level level = default_level_;
  for (const auto& directive : directives_) {
    if (directive.second > level) level = directive.second;
  }
  return level;
}

ColorChoice parse_color_choice(const char* style) {
  if (style == nullptr) return ColorChoice::Auto;
  std::string_view text(style);
  if (text == "always") return ColorChoice::Always;
  if (text == "never") return ColorChoice::Never;
  return ColorChoice::Auto;
}

bool decide_color(ColorChoice choice, const EnvLookup& env, bool stderr_is_terminal) {
  if (choice == ColorChoice::Always) return true;
  if (choice == ColorChoice::Never) return false;
  if (non_empty(env("NO_COLOR"))) return false;
  if (non_empty(env("CLICOLOR_FORCE"))) return true;
  const char* clicolor = env("CLICOLOR");
  if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
  if (!stderr_is_terminal) return false;
  const char* term = env("TERM");
  if (term != nullptr && std::string_view(term) != "dumb") return true;
  return clicolor != nullptr || env("CI") != nullptr;
}

namespace {

// How each physical line of a record begins: with its priority under the journal.
std::string_view line_start(Level level, LinePrefix prefix) {
  return prefix == LinePrefix::Priority ? priority(level) : "";
}

// What every record begins with, up to the target: the line start, the opening bracket, the
// time and the level. It changes at most once a second for records of one level, so a thread
// keeps it from one record to the next (RecordStart).
void put_record_start(std::string& line, Level level, std::string_view time, bool color,
                      LinePrefix prefix) {
  line.assign(line_start(level, prefix));
  line.append(color ? COLORED_OPEN : OPEN).append(time).append(level_text(level, color));
}

// A line feed starts an indented continuation line, so no record can be forged with it; every
// other control character is shown escaped rather than sent to the terminal. Such messages are
// rare: this stays apart from the common record's code.
[[gnu::cold]] [[gnu::noinline]] void put_escaped_rest(std::string& line, std::size_t start,
                                                      std::string_view target,
                                                      std::string_view close,
                                                      std::span<const MessagePart> parts,
                                                      std::string_view line_start) {
  line.resize(start);
  line.append(target).append(close);
  std::string joined;
  for (const MessagePart& part : parts) joined.append(part.text());
  std::string indent(line_start);
  indent.append("    ");
  text::append_with_indented_lines(joined, indent, line);
  line.push_back('\n');
}

// Writes the rest of a record after its start, the first `start` bytes of `line`: the target,
// the closing bracket, the message and the line feed.
[[gnu::hot]] void put_record_rest(std::string& line, std::size_t start, Level level,
                                  std::string_view target, std::span<const MessagePart> message,
                                  bool color, LinePrefix prefix) {
  const std::string_view close = color ? COLORED_CLOSE : CLOSE;
  // Nearly every message is printable as it stands, found so in one pass over each part: then
  // the line's size is known, and the parts are copied into it after the target.
  bool printable = true;
  std::size_t size = start + target.size() + close.size() + 1;
  for (const MessagePart& part : message) {
    const std::string_view text = part.text();
    printable = printable && text::printable_prefix(text) == text.size();
    size += text.size();
  }
  if (!printable) {
    put_escaped_rest(line, start, target, close, message, line_start(level, prefix));
    return;
  }
  line.resize(size);
  char* at = line.data() + start;
  const auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(target);
  put(close);
  for (const MessagePart& part : message) put(part.text());
  *at = '\n';
}

// The start of the last record a thread wrote, kept at the beginning of its line buffer with
// what it was made for, and made again when any of that changes. One thread.
struct RecordStart {
  std::string line;
  std::size_t size = 0;  // 0 until one is made
  std::time_t second = 0;
  Level level = Level::Off;
  unsigned installed = 0;  // the logger's settings it was made with (Logger::installs)
  TimeText time;
};

}  // namespace

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::time_t now, bool color, LinePrefix prefix) {
  char time[TIME_TEXT_SIZE];
  write_time_text(now, time);
  const MessagePart part(message);
  std::string line;
  put_record_start(line, level, {time, TIME_TEXT_SIZE}, color, prefix);
  put_record_rest(line, line.size(), level, target, {&part, 1}, color, prefix);
  return line;
}

bool is_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto [device_end, device_error] = std::from_chars(text.data(), text.data() + colon, device);
  const auto [inode_end, inode_error] =
      std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  if (device_error != std::errc{} || device_end != text.data() + colon ||
      inode_error != std::errc{} || inode_end != text.data() + text.size() || colon == 0 ||
      colon + 1 == text.size()) {
    return false;
  }
  struct stat info {};
  return ::fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

[[gnu::hot]] std::time_t system_time() { return std::time(nullptr); }

void install(Filter filter, bool color, int fd, LinePrefix prefix, WallClock clock) {
  Logger& state = logger();
  max_level.store(filter.max_level(), std::memory_order_relaxed);
  state.filter = std::move(filter);
  state.color = color;
  state.fd = fd;
  state.prefix = prefix;
  state.clock = clock;
  ++state.installs;
}

void install_from_environment() {
  const char* filter_text = std::getenv("VESK_LOG");
  Filter filter = Filter::parse(filter_text != nullptr ? filter_text : "info");
  bool color = decide_color(
      parse_color_choice(std::getenv("VESK_LOG_STYLE")),
      [](const char* name) { return std::getenv(name); }, isatty(STDERR_FILENO) == 1);
  const bool journal = is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  ::unsetenv("JOURNAL_STREAM");
  install(std::move(filter), color, STDERR_FILENO,
          journal ? LinePrefix::Priority : LinePrefix::None);
}

[[gnu::hot]] bool enabled(Level level) {
  return level != Level::Off && level <= max_level.load(std::memory_order_relaxed);
}

namespace {

// One locked write of a whole record; one that cannot be written is dropped silently.
[[gnu::hot]] void write_whole(Logger& state, std::string_view line) {
  std::lock_guard<std::mutex> lock(state.write_mutex);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(state.fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

// Makes the start of a record of `level` at `now` in the thread's line.
[[gnu::noinline]] void make_record_start(RecordStart& start, const Logger& state, Level level,
                                         std::time_t now) {
  put_record_start(start.line, level, start.time.at(now), state.color, state.prefix);
  start.size = start.line.size();
  start.second = now;
  start.level = level;
  start.installed = state.installs;
}

}  // namespace

[[gnu::hot]] void write(Level level, std::string_view target,
                        std::span<const MessagePart> message) {
  Logger& state = logger();
  if (!enabled(level) || level > state.filter.level_for(target)) return;
  // The line is built in a buffer each thread keeps, after the start of its last record when
  // that is still this one's.
  thread_local RecordStart start;
  const std::time_t now = state.clock();
  if (start.size == 0 || now != start.second || level != start.level ||
      start.installed != state.installs) {
    make_record_start(start, state, level, now);
  }
  put_record_rest(start.line, start.size, level, target, message, state.color, state.prefix);
  write_whole(state, start.line);
}

void write(Level level, std::string_view target, std::string_view message) {
  const MessagePart part(message);
  write(level, target, {&part, 1});
}

void write_report(std::string_view text) {
  Logger& state = logger();
  const std::string_view line_start =
      state.prefix == LinePrefix::Priority ? priority(Level::Error) : "";
  std::string lines(line_start);
  for (const char c : text) {
    lines.push_back(c);
    if (c == '\n') lines.append(line_start);
  }
  lines.push_back('\n');
  write_whole(state, lines);
}

}  // namespace vesk_service::log
