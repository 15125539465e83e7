#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vesk_service::text {
namespace {

TEST(DecodeUtf8, WellFormedSequencesAndTheLengthOfWhatIsNot) {
  struct Case {
    std::string bytes;
    bool valid;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", true, 0x41, 1},
      {"\x7F", true, 0x7F, 1},
      {"\xC3\xA9", true, 0xE9, 2},
      {"\xE2\x82\xAC", true, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      {"\x80", false, 0, 1},              // a continuation byte alone
      {"\xC1\xBF", false, 0, 1},          // overlong two-byte lead
      {"\xE0\x9F\xBF", false, 0, 1},      // overlong three-byte form
      {"\xED\xA0\x80", false, 0, 1},      // surrogate
      {"\xF4\x90\x80\x80", false, 0, 1},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", false, 0, 1},  // no such lead
      {"\xF0\x9F\x98", false, 0, 3},      // cut off: one replacement for all three
      {"\xE2\x82"
       "A",
       false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Utf8Step step = decode_utf8(c.bytes);
    EXPECT_EQ(step.valid, c.valid);
    EXPECT_EQ(step.length, c.length);
    if (c.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(step.code_point),
                static_cast<std::uint32_t>(c.code_point));
    }
    // The inline rule the string scan uses agrees with the decoder.
    EXPECT_EQ(utf8_sequence_length(c.bytes.data(), c.bytes.size()), c.valid ? c.length : 0);
  }
}

TEST(DecodeUtf8, LastSequenceMustEndTheText) {
  struct Case {
    std::string bytes;
    bool valid;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"ab", true, 'b', 1},
      {"a\xC3\xA9", true, 0xE9, 2},
      {"\xE2\x80\x89", true, 0x2009, 3},
      {"x\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"a\xE2\x80", false, 0, 2},     // cut off
      {"a\x80", false, 0, 1},         // a continuation byte after ASCII
      {"\xC3\xA9\xA9", false, 0, 2},  // one continuation byte too many
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Utf8Step step = decode_last_utf8(c.bytes);
    EXPECT_EQ(step.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(step.code_point),
                static_cast<std::uint32_t>(c.code_point));
      EXPECT_EQ(step.length, c.length);
    }
  }
}

TEST(DecodeUtf8, EncodeRoundTripsEveryScalarValue) {
  for (char32_t code_point = 0; code_point < 0x110000; ++code_point) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
    char room[4];
    const std::string bytes(room, encode_utf8(code_point, room));
    const Utf8Step step = decode_utf8(bytes);
    ASSERT_TRUE(step.valid) << static_cast<std::uint32_t>(code_point);
    ASSERT_EQ(step.code_point, code_point);
    ASSERT_EQ(step.length, bytes.size());
  }
}

TEST(ValidUtf8, IllFormedSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain text\n", "plain text\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"a\x80\x80"
       "b",
       "a" + R + R + "b"},
      {"\xC0\xAF", R + R},                  // overlong lead bytes never start a sequence
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xF0\x9F\x98"
       "A",
       R + "A"},        // one replacement for a cut-off sequence
      {"\xE2\x82", R},  // cut off at the end
      {"\xE2"
       "\xC3\xA9",
       R + "\xC3\xA9"},  // the breaking byte starts the next sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(to_valid_utf8(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace vesk_service::text
