#include "text/escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vesk_service::text {
namespace {

TEST(Escape, ControlsAreC0DelAndC1) {
  struct Case {
    char32_t code_point;
    bool control;
  };
  // The cases sit on each edge of C0 (0x00 to 0x1F), DEL and C1 (0x80 to 0x9F); separators, the
  // byte-order mark and U+10FFFF are not controls.
  const Case cases[] = {
      {0x00, true},  {0x09, true},    {0x1F, true},    {0x20, false},
      {0x7E, false}, {0x7F, true},    {0x80, true},    {0x9F, true},
      {0xA0, false}, {0x2028, false}, {0xFEFF, false}, {0x10FFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
    EXPECT_EQ(is_control(c.code_point), c.control);
  }
}

TEST(Escape, WithoutControlsShowsWhatATerminalWouldActOn) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Hex is lowercase and unpadded; each byte that forms no character gets its own \x.. escape.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"two\nlines", "two\nlines"},  // the line feed is kept
      {"tab\there", "tab\\u{9}here"},
      {"crlf\r\n", "crlf\\u{d}\n"},
      {std::string("nul\0!", 5), "nul\\u{0}!"},
      {"\x1B[31mred", "\\u{1b}[31mred"},
      {"del\x7F", "del\\u{7f}"},
      {"c1 \xC2\x85 next line", "c1 \\u{85} next line"},
      {"no-break\xC2\xA0space", "no-break\xC2\xA0space"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad \xFF byte", "bad \\xff byte"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},   // one ill-formed sequence, its bytes shown
      {"\xC0\xAF", "\\xc0\\xaf"},           // overlong: each byte on its own
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate is no character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::string out = ">";
    append_without_controls(c.text, out);
    EXPECT_EQ(out, ">" + c.shown);
  }
}

TEST(Escape, EachLineFeedStartsAnIndentedLine) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Only the line feed starts a line, and the indent follows it even with nothing after; a
  // carriage return is escaped like any control.
  const Case cases[] = {
      {"", ""},
      {"one line", "one line"},
      {"two\nlines", "two\n  lines"},
      {"\n", "\n  "},
      {"a\n\nb\x1b", "a\n  \n  b\\u{1b}"},
      {"cr\r\nlf", "cr\\u{d}\n  lf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "> ";
    append_with_indented_lines(c.text, "  ", out);
    EXPECT_EQ(out, "> " + c.shown);
  }
}

TEST(Escape, EscapesOfCodePointsAndBytes) {
  std::string out;
  append_code_point_escape(0x1B, out);
  append_code_point_escape(0x10FFFF, out);
  append_byte_escapes(std::string_view("\x00\x7F\xAB", 3), out);
  // An empty byte string appends nothing.
  append_byte_escapes("", out);
  EXPECT_EQ(out, std::string("\\u{1b}\\u{10ffff}") + "\\x00\\x7f\\xab");
}

TEST(Escape, CutEndsOnAWholeSequenceAndSaysWhatWasLeftOut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;  // the cut text and its marker
  };
  // For a then the two-byte é with limit 2, ending at byte 2 would split é, so the cut is a and
  // the marker counts 3 - 1 = 2 bytes.
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc...(3 more bytes)"},
      {"abc", 0, "...(3 more bytes)"},
      {"a\xC3\xA9", 2, "a...(2 more bytes)"},  // the two-byte character is not split
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC...(3 more bytes)"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC...(3 more bytes)"},
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80...(1 more bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " cut to " + std::to_string(c.limit));
    const std::string_view cut = cut_to(c.text, c.limit);
    std::string out(cut);
    // When the cut keeps the whole text, no marker is appended.
    append_cut_marker(c.text, cut, out);
    EXPECT_EQ(out, c.shown);
  }
}

}  // namespace
}  // namespace vesk_service::text
