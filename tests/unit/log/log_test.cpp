/*
 * Tests the logger on two levels. format_record, Filter, decide_color, parse_color_choice and
 * is_journal_stream are called directly and compared with exact bytes. The installed logger is
 * tested by pointing it at a pipe with install, writing records, putting an info logger back on
 * descriptor 2 and then reading the pipe to its end. Because install changes global state, each
 * test that installs leaves an info logger on descriptor 2 when it ends. The clock passed to
 * install lets tests move time through fake_now, and expected output is built with format_record,
 * tying the installed writer to that formatter.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace vesk_service::log {
namespace {

// 2025-01-31T08:15:02Z
constexpr std::time_t SAMPLE_TIME = 1738311302;

// Level names are padded to five characters, so WARN and INFO are followed by an extra space
// before the target.
TEST(LogFormat, PlainLinePerLevel) {
  struct Case {
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {Level::Error, "[2025-01-31T08:15:02Z ERROR vesk_service] m\n"},
      {Level::Warn, "[2025-01-31T08:15:02Z WARN  vesk_service] m\n"},
      {Level::Info, "[2025-01-31T08:15:02Z INFO  vesk_service] m\n"},
      {Level::Debug, "[2025-01-31T08:15:02Z DEBUG vesk_service] m\n"},
      {Level::Trace, "[2025-01-31T08:15:02Z TRACE vesk_service] m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // With colour off and no prefix argument, the line is just the bracketed header, the message
    // and one line feed.
    EXPECT_EQ(format_record(c.level, "vesk_service", "m", SAMPLE_TIME, false), c.line);
  }
}

TEST(LogFormat, BannerLineIsExact) {
  // The message is copied as it stands: spaces, dots and parentheses are not escaped.
  EXPECT_EQ(format_record(Level::Info, "vesk_service", "vesk-service 1.3.39 starting (unix direct)",
                          SAMPLE_TIME, false),
            "[2025-01-31T08:15:02Z INFO  vesk_service] vesk-service 1.3.39 starting (unix "
            "direct)\n");
}

TEST(LogFormat, LineFeedsInMessageIndentContinuation) {
  // Each line feed in the message starts a continuation line indented by four spaces. A trailing
  // line feed therefore leaves an empty indented line, and the record still ends with a single
  // line feed.
  EXPECT_EQ(format_record(Level::Warn, "t", "a\nb\n", SAMPLE_TIME, false),
            "[2025-01-31T08:15:02Z WARN  t] a\n    b\n    \n");
}

// Under the journal every physical line carries its record's priority, continuations too.
TEST(LogFormat, JournalLinesCarryTheirPriority) {
  struct Case {
    Level level;
    const char* message;
    const char* line;
  };
  // Error maps to priority 3, Warn to 4 and Info to 6, while Debug and Trace share 7. The prefix
  // is repeated on each continuation line.
  const Case cases[] = {
      {Level::Error, "m", "<3>[2025-01-31T08:15:02Z ERROR t] m\n"},
      {Level::Warn, "a\nb", "<4>[2025-01-31T08:15:02Z WARN  t] a\n<4>    b\n"},
      {Level::Info, "m\n", "<6>[2025-01-31T08:15:02Z INFO  t] m\n<6>    \n"},
      {Level::Debug, "m", "<7>[2025-01-31T08:15:02Z DEBUG t] m\n"},
      {Level::Trace, "m", "<7>[2025-01-31T08:15:02Z TRACE t] m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_record(c.level, "t", c.message, SAMPLE_TIME, false, LinePrefix::Priority),
              c.line);
  }
  // The priority prefix goes before the colour codes, so it stays at the very start of the line.
  EXPECT_EQ(format_record(Level::Info, "t", "m", SAMPLE_TIME, true, LinePrefix::Priority),
            "<6>\x1b[90m[\x1b[0m2025-01-31T08:15:02Z \x1b[32mINFO \x1b[0m t\x1b[90m]\x1b[0m m\n");
}

// JOURNAL_STREAM names the device and inode of the journal's stream; only the very file that
// standard error is open on matches.
TEST(LogFormat, TheJournalIsKnownByItsDeviceAndInode) {
  // mkstemp makes a real file whose device and inode the cases use. It is unlinked at once so
  // nothing stays behind, while the descriptor remains usable until the close at the end.
  char name[] = "/tmp/vesk-journal-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  struct stat info {};
  ASSERT_EQ(::fstat(file, &info), 0);
  const std::string device = std::to_string(info.st_dev);
  const std::string inode = std::to_string(info.st_ino);
  struct Case {
    std::string value;
    bool journal;
  };
  // Only the exact device:inode text of the given descriptor matches. A wrong number on either
  // side, an extra colon or character, a missing half or an empty value all fail.
  const Case cases[] = {
      {device + ":" + inode, true},
      {device + ":" + std::to_string(info.st_ino + 1), false},
      {std::to_string(info.st_dev + 1) + ":" + inode, false},
      {device + ":" + inode + ":", false},
      {device + ":" + inode + "x", false},
      {":" + inode, false},
      {device + ":", false},
      {device, false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_journal_stream(c.value.c_str(), file), c.journal);
  }
  // An unset variable, passed as null, is never the journal.
  EXPECT_FALSE(is_journal_stream(nullptr, file));
  ::close(file);
}

TEST(LogFormat, ControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
  using namespace std::string_literals;
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"plain text, caf\xC3\xA9 \xE2\x82\xAC", "plain text, caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\x1b[31mred", "a\\u{1b}[31mred"},
      {"tab\there", "tab\\u{9}here"},
      {"bell\x07 del\x7f", "bell\\u{7} del\\u{7f}"},
      {"nul\0byte"s, "nul\\u{0}byte"},
      {"c1 \xC2\x9B", "c1 \\u{9b}"},
      {"bad \xFF byte, cut \xE2\x82", "bad \\xff byte, cut \\xe2\\x82"},
      // A carriage return cannot make a terminal show a forged record over this one.
      {"Foo\r[2025-01-31T08:15:02Z INFO  vesk_service::core_manager] mihomo started",
       "Foo\\u{d}[2025-01-31T08:15:02Z INFO  vesk_service::core_manager] mihomo started"},
      // A line feed still continues the record on an indented line.
      {"a\nb\x1b", "a\n    b\\u{1b}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.message));
    EXPECT_EQ(format_record(Level::Warn, "t", c.message, SAMPLE_TIME, false),
              "[2025-01-31T08:15:02Z WARN  t] " + c.written + "\n");
  }
}

TEST(LogFormat, ColourWrapsBracketsAndLevel) {
  // Brackets are wrapped in grey (90) and each coloured part ends with a reset. Error is bold red
  // and Info green. Info's padding space sits inside the colour.
  EXPECT_EQ(
      format_record(Level::Error, "t", "m", SAMPLE_TIME, true),
      "\x1b[90m[\x1b[0m2025-01-31T08:15:02Z \x1b[1m\x1b[31mERROR\x1b[0m t\x1b[90m]\x1b[0m m\n");
  EXPECT_EQ(format_record(Level::Info, "t", "m", SAMPLE_TIME, true),
            "\x1b[90m[\x1b[0m2025-01-31T08:15:02Z \x1b[32mINFO \x1b[0m t\x1b[90m]\x1b[0m m\n");
}

TEST(LogFilter, LevelsByTarget) {
  struct Case {
    const char* filter;
    const char* target;
    Level expected;
  };
  // An empty filter means error, and level words ignore case. A target directive also covers a
  // longer target below it, and the longest matching directive wins whatever its place in the
  // list. Entries with an empty target, an unknown level or no text are ignored. A bare target
  // name enables trace for that target.
  const Case cases[] = {
      {"info", "vesk_service", Level::Info},
      {"", "vesk_service", Level::Error},
      {"WARN", "vesk_service::ipc_server", Level::Warn},
      {"off", "vesk_service", Level::Off},
      {"warn,vesk_service::process=trace", "vesk_service::process", Level::Trace},
      {"warn,vesk_service::process=trace", "vesk_service::ipc_server", Level::Warn},
      {"vesk_service=error,vesk_service::core_manager=info", "vesk_service::core_manager",
       Level::Info},
      {"vesk_service::core_manager=info,vesk_service=error", "vesk_service::core_manager",
       Level::Info},
      {"vesk_service=error,vesk_service::core_manager=info", "vesk_service", Level::Error},
      {"info,=debug,x=loud,,", "vesk_service", Level::Info},
      {"vesk_service::process", "vesk_service::process", Level::Trace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    EXPECT_EQ(Filter::parse(c.filter).level_for(c.target), c.expected);
  }
}

TEST(LogFilter, MaxLevelIsMostVerboseDirective) {
  // max_level is the most verbose level among the default and every directive; an empty filter
  // gives error.
  EXPECT_EQ(Filter::parse("").max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("warn").max_level(), Level::Warn);
  EXPECT_EQ(Filter::parse("error,vesk_service::process=debug").max_level(), Level::Debug);
}

TEST(LogColour, DecisionFollowsEnvironment) {
  struct Case {
    ColorChoice choice;
    std::map<std::string, std::string> env;
    bool terminal;
    bool expected;
  };
  // Always and Never ignore the environment and the terminal. Under Auto, a non-empty NO_COLOR
  // wins over CLICOLOR_FORCE, while an empty one is ignored. CLICOLOR_FORCE turns colour on even
  // without a terminal, and CLICOLOR=0 turns it off. Without a terminal, colour is off. TERM=dumb
  // turns it off unless CLICOLOR=1. CI=true turns it on for a terminal that has no TERM, and a
  // terminal with nothing set gets no colour.
  const Case cases[] = {
      {ColorChoice::Always, {{"NO_COLOR", "1"}}, false, true},
      {ColorChoice::Never, {{"CLICOLOR_FORCE", "1"}}, true, false},
      {ColorChoice::Auto, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, false},
      {ColorChoice::Auto, {{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
      {ColorChoice::Auto, {{"CLICOLOR_FORCE", "1"}}, false, true},
      {ColorChoice::Auto, {{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
      {ColorChoice::Auto, {{"TERM", "xterm"}}, false, false},
      {ColorChoice::Auto, {{"TERM", "xterm"}}, true, true},
      {ColorChoice::Auto, {{"TERM", "dumb"}}, true, false},
      {ColorChoice::Auto, {{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true, true},
      {ColorChoice::Auto, {{"CI", "true"}}, true, true},
      {ColorChoice::Auto, {}, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    // Stands in for getenv: a name absent from the case's map gives null.
    auto env = [&c](const char* name) -> const char* {
      auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(decide_color(c.choice, env, c.terminal), c.expected);
  }
}

TEST(LogColour, StyleWords) {
  // Only the exact lowercase words are recognised; any other text, including "Always", and null
  // both give Auto.
  EXPECT_EQ(parse_color_choice("always"), ColorChoice::Always);
  EXPECT_EQ(parse_color_choice("never"), ColorChoice::Never);
  EXPECT_EQ(parse_color_choice("Always"), ColorChoice::Auto);
  EXPECT_EQ(parse_color_choice(nullptr), ColorChoice::Auto);
}

// Runs `emit` with a logger installed on a pipe, its time read from `clock`, and returns what
// arrived.
// Everything written to the pipe whose reading end is `fd`, once its writing end is closed.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[512];
  // The loop ends when read returns 0, which happens only once every write end is closed, or on an
  // error (-1).
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Everything emit writes must fit in the pipe's buffer, because the pipe is only read after emit
// returns.
std::string capture(const char* filter, const std::function<void()>& emit,
                    WallClock clock = system_time) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  install(Filter::parse(filter), false, fds[1], LinePrefix::None, clock);
  emit();
  // The stderr logger is installed before fds[1] is closed, so the logger no longer writes to that
  // descriptor once it is gone.
  install(Filter::parse("info"), false, 2);
  close(fds[1]);
  return read_to_end(fds[0]);
}

std::string capture(const char* filter, Level level, const char* target) {
  return capture(filter, [&] { write(level, target, "hello"); });
}

TEST(Logger, FilterDecidesWhatIsWritten) {
  // A search is used instead of full equality because the record's time comes from the real clock.
  EXPECT_NE(capture("info", Level::Info, "vesk_service").find("INFO  vesk_service] hello\n"),
            std::string::npos);
  EXPECT_EQ(capture("warn", Level::Info, "vesk_service"), "");
  // An empty filter admits errors only, so a warning writes nothing.
  EXPECT_EQ(capture("", Level::Warn, "vesk_service"), "");
  EXPECT_NE(capture("", Level::Error, "vesk_service"), "");
  // A target directive wins over the default in both directions: stricter for the target in the
  // first call, looser in the second.
  EXPECT_EQ(capture("debug,vesk_service::process=error", Level::Info, "vesk_service::process"), "");
  EXPECT_NE(capture("error,vesk_service::process=info", Level::Info, "vesk_service::process"), "");
}

TEST(Logger, TargetJoinsTextsAndIntegersUnderItsName) {
  // The pieces are joined with no separator. A 64-bit unsigned maximum and a negative int are
  // written in plain decimal.
  constexpr Target LOG{"vesk_service::process"};
  const std::string out = capture("info", [&] {
    LOG.info("mihomo started with pid ", std::uint32_t{4242}, " via service");
    LOG.warn(std::string("max "), std::uint64_t{18446744073709551615u}, std::string_view(" end"));
    LOG.error("negative ", -7);
  });
  EXPECT_NE(out.find("INFO  vesk_service::process] mihomo started with pid 4242 via service\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN  vesk_service::process] max 18446744073709551615 end\n"),
            std::string::npos);
  EXPECT_NE(out.find("ERROR vesk_service::process] negative -7\n"), std::string::npos);
  // Target's methods go through the same filter: info is dropped under error.
  EXPECT_EQ(capture("error", [&] { LOG.info("not admitted"); }), "");
}

// The start-up refusals and the fatal report are written whatever the filter, as they stand, and
// under the journal at the error priority.
TEST(Logger, ReportsAreWrittenAsTheyStand) {
  struct Case {
    LinePrefix prefix;
    const char* written;
  };
  // Even with the filter off, the report is written with no header and no indentation. Under the
  // journal, every line gets the error priority <3>.
  const Case cases[] = {
      {LinePrefix::None, "vesk-service: a\nb\n"},
      {LinePrefix::Priority, "<3>vesk-service: a\n<3>b\n"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    install(Filter::parse("off"), false, fds[1], c.prefix);
    write_report("vesk-service: a\nb");
    install(Filter::parse("info"), false, 2);
    close(fds[1]);
    char buffer[512];
    // One read is enough for so short a report. A failed read returns -1, which is clamped to 0 so
    // the string is empty.
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.written);
  }
}

// The time the logger reads in the next test, moved by hand.
std::time_t fake_now = 0;
// Reads the global, so the test body can set the time before each record.
std::time_t fake_clock() { return fake_now; }

// The time text is made once a second and kept: each record still carries the time of its own
// second, whichever way the clock moves, across a minute, a day, a year and back.
TEST(Logger, EachRecordCarriesTheTimeOfItsOwnSecond) {
  // These times cover the same second twice, the next second, a minute boundary (+58), a day, a
  // year, a return to the earlier second, time zero and a far later second.
  const std::time_t times[] = {SAMPLE_TIME,         SAMPLE_TIME,
                               SAMPLE_TIME + 1,     SAMPLE_TIME + 58,
                               SAMPLE_TIME + 86400, SAMPLE_TIME + 366 * 86400,
                               SAMPLE_TIME,         0,
                               4102444799};
  std::string expected;
  const std::string out = capture(
      "info",
      [&] {
        for (const std::time_t now : times) {
          fake_now = now;
          write(Level::Info, "t", "m");
          // Expected text comes from format_record at the same time, so any stale cached time text
          // would show as a mismatch.
          expected += format_record(Level::Info, "t", "m", now, false);
        }
      },
      fake_clock);
  EXPECT_EQ(out, expected);
  EXPECT_NE(out.find("[2025-02-01T08:15:02Z INFO  t] m\n"), std::string::npos);
  EXPECT_NE(out.find("[1970-01-01T00:00:00Z INFO  t] m\n"), std::string::npos);
  EXPECT_NE(out.find("[2099-12-31T23:59:59Z INFO  t] m\n"), std::string::npos);
}

// A thread keeps the start of its last record for the next one: whatever came before, each
// record is written as format_record() makes it. Records follow each other with the same start,
// then with one thing changed at a time (the second, the level, the colour, the journal's
// prefix), with messages to escape in between and a target that is a view of a changing text.
TEST(Logger, EachRecordIsWrittenAsFormattedWhateverCameBefore) {
  struct Case {
    Level level;
    std::string target;
    std::string message;
    std::time_t now;
    bool color;
    LinePrefix prefix;
  };
  // A message of 3000 bytes, placed among short ones, checks that one long record does not disturb
  // the records around it.
  const std::string long_message(3000, 'x');
  const Case cases[] = {
      {Level::Info, "vesk_service::ipc_server", "IPC command: GetStatus", SAMPLE_TIME, false,
       LinePrefix::None},
      {Level::Info, "vesk_service::ipc_server", "IPC command: GetStatus", SAMPLE_TIME, false,
       LinePrefix::None},
      {Level::Info, "vesk_service::ipc_server", long_message, SAMPLE_TIME, false, LinePrefix::None},
      {Level::Info, "vesk_service::ipc_server", "", SAMPLE_TIME, false, LinePrefix::None},
      {Level::Info, "t", "m", SAMPLE_TIME, false, LinePrefix::None},
      {Level::Info, "vesk_service::process", "m", SAMPLE_TIME + 1, false, LinePrefix::None},
      {Level::Warn, "vesk_service::process", "a\nb\x1b", SAMPLE_TIME + 1, false, LinePrefix::None},
      {Level::Warn, "vesk_service::process", "plain after escapes", SAMPLE_TIME + 1, false,
       LinePrefix::None},
      {Level::Info, "vesk_service::process", "m", SAMPLE_TIME + 1, false, LinePrefix::None},
      {Level::Error, "vesk_service::process", "m", SAMPLE_TIME, false, LinePrefix::None},
      {Level::Error, "vesk_service::process", "m", SAMPLE_TIME, true, LinePrefix::None},
      {Level::Error, "vesk_service::process", "a\nb", SAMPLE_TIME, true, LinePrefix::Priority},
      {Level::Error, "vesk_service::process", "m", SAMPLE_TIME, true, LinePrefix::Priority},
      {Level::Error, "vesk_service::process", "m", SAMPLE_TIME, false, LinePrefix::Priority},
      {Level::Info, "vesk_service::process", "m", SAMPLE_TIME, false, LinePrefix::Priority},
      {Level::Info, "vesk_service::process", "m", SAMPLE_TIME, false, LinePrefix::None},
      {Level::Info, "vesk_service::process", "m", 0, false, LinePrefix::None},
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string expected;
  // The target is assigned into the same reserved buffer each time, so successive views share an
  // address while their text changes. A kept start that compared only the view's address would
  // repeat a stale target.
  std::string target;  // one buffer for every target, as a caller's changing text would be
  target.reserve(64);
  const Case* before = nullptr;
  for (const Case& c : cases) {
    // The logger is reinstalled only when colour or prefix changes. Changes of second, level and
    // target therefore go through one logger's kept start, and trace admits every level.
    if (before == nullptr || c.color != before->color || c.prefix != before->prefix) {
      install(Filter::parse("trace"), c.color, fds[1], c.prefix, [] { return fake_now; });
    }
    before = &c;
    fake_now = c.now;
    target = c.target;
    write(c.level, target, c.message);
    expected += format_record(c.level, c.target, c.message, c.now, c.color, c.prefix);
  }
  install(Filter::parse("info"), false, 2);
  close(fds[1]);
  EXPECT_EQ(read_to_end(fds[0]), expected);
}

TEST(Logger, EnabledIsTheCheapGlobalCheck) {
  install(Filter::parse("warn"), false, 2);
  // enabled follows whichever filter was installed last. Off is never enabled, not even under
  // info.
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Info));
  install(Filter::parse("info"), false, 2);
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Off));
}

}  // namespace
}  // namespace vesk_service::log
