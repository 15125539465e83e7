#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vesk_service::json {
namespace {

TEST(WriteFloat, LayoutFollowsTheDecimalExponent) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123.456, "123.456"},
      {123456789012345.6, "123456789012345.6"},
      {-1.5, "-1.5"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e16, "1e+16"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "x";
    write_float(c.value, out);
    EXPECT_EQ(out, "x" + c.text);
  }
}

TEST(EncodeString, EscapesOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string text;
    std::string encoding;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xFF\xFE", "\"\xFF\xFE\""},
      {"run\"run\\run\nrun", R"("run\"run\\run\nrun")"},
      {"\"\\\t\x01/\xC3\xA9", "\"\\\"\\\\\\t\\u0001/\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    std::string out;
    encode_string(c.text, out);
    EXPECT_EQ(out, c.encoding);
  }
}

TEST(EncodeValue, EveryKindIsCompact) {
  memory::Arena arena;
  const JsonValue object =
      make_object(arena, {{"z", JsonArray()},
                          {"a", JsonObject()},
                          {"m", make_array(arena, {nullptr, true, false, 0, -7, 2.5, "s"})}});
  struct Case {
    JsonValue value;
    std::string encoding;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {18446744073709551615u, "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {JsonArray(), "[]"},
      {JsonObject(), "{}"},
      {object, R"({"a":{},"m":[null,true,false,0,-7,2.5,"s"],"z":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    EXPECT_EQ(encode_json(c.value), c.encoding);
  }
}

// The escape of one byte, written out plainly as the reference for the fast scan.
std::string escaped_byte(unsigned char byte) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (byte >= 0x20) return std::string(1, static_cast<char>(byte));
  const char hex[] = "0123456789abcdef";
  return std::string("\\u00") + hex[byte >> 4] + hex[byte & 0x0F];
}

TEST(EncodeString, EveryByteAtEveryPlaceOfALongText) {
  // Texts of eight bytes and more are scanned a word at a time: each byte value is put at each
  // place of a word, and past the last whole word, among bytes that need no escape (0x80 and
  // up among them, whose low bits look like control bytes).
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<unsigned char>(value);
    const std::string base = "a\x80\xbf\xff #~abcdefgh\x9f\xe9";
    for (std::size_t place = 0; place < base.size(); ++place) {
      std::string text = base;
      text[place] = static_cast<char>(byte);
      std::string expected = "\"";
      for (char c : text) expected += escaped_byte(static_cast<unsigned char>(c));
      expected += "\"";
      std::string out;
      encode_string(text, out);
      ASSERT_EQ(out, expected) << "byte " << value << " at " << place;
    }
  }
}

TEST(EncodeString, EveryLengthWithTwoEscapesAtEveryPlace) {
  // The word test is exact only up to its first mark: a byte that needs an escape is put at each
  // place of texts of every length up to 64, followed by a second one, into the reply's buffer
  // and into a string alike.
  const unsigned char specials[] = {'"', '\\', 0x00, '\n', 0x1F};
  const unsigned char afters[] = {'"', '\\', 0x00, 0x1F, 0x20, 0x7F, 0x80, 0xFF};
  for (std::size_t length = 0; length <= 64; ++length) {
    const std::string base(length, 'q');
    for (std::size_t place = 0; place <= length; ++place) {
      for (const unsigned char special : specials) {
        for (const unsigned char after : afters) {
          std::string text = base;
          std::string expected = "\"" + base + "\"";
          if (place + 1 < length) {
            text[place + 1] = static_cast<char>(after);
            expected.replace(place + 2, 1, escaped_byte(after));
          }
          if (place < length) {
            text[place] = static_cast<char>(special);
            expected.replace(place + 1, 1, escaped_byte(special));
          }
          std::string out;
          encode_string(text, out);
          ASSERT_EQ(out, expected) << "length " << length << " place " << place;
          memory::InlineBuffer<512> buffer;
          encode_string(text, buffer);
          ASSERT_EQ(buffer.view(), expected) << "length " << length << " place " << place;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk_service::json
