#include "json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "json/writer.h"

namespace vesk_service::json {
namespace {

std::string repeat(std::string_view text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(text);
  return out;
}

// The canonical encoding of what body reads to, or the refusal's description.
std::string outcome(const std::string& body) {
  memory::Arena arena;
  Result<JsonValue> value = read_json(body, arena);
  return value.ok() ? encode_json(value.value()) : "refused: " + value.error();
}

// The same outcome from the canonical encoding written while reading, with nothing built.
std::string canonical_outcome(const std::string& body) {
  memory::Arena arena;
  Result<CanonicalText> text = read_canonical(body, arena);
  return text.ok() ? text.value().str() : "refused: " + text.error();
}

TEST(ReadJson, RefusalsNameTheFaultAndWhereItIs) {
  struct Case {
    std::string body;
    std::string description;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "EOF while parsing a value at line 2 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"\nx", "expected value at line 2 column 1"},
      {"[\n1,\n2\nx]", "expected `,` or `]` at line 4 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"True", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1ee", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1" + std::string(400, '0') + "]", "number out of range at line 1 column 402"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      // Refused at the exponent digit that overflows 32 bits, before the digits after it.
      {"1e2147483648", "number out of range at line 1 column 12"},
      {"1e21474836480000", "number out of range at line 1 column 12"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 2"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83d\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud83d", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud83d\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      // A second half above the low-surrogate range pairs no better than one below it.
      {"\"\\ud800\\ue000\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udbff\\uffff\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 , }", "trailing comma at line 1 column 10"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {repeat("[", 128), "recursion limit exceeded at line 1 column 128"},
      {repeat("{\"a\":", 128), "recursion limit exceeded at line 1 column 636"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(outcome(c.body), "refused: " + c.description);
    EXPECT_EQ(canonical_outcome(c.body), "refused: " + c.description);
  }
}

TEST(ReadJson, AtMost127ContainersAreOpenAtOnce) {
  EXPECT_EQ(outcome(repeat("[", 127) + repeat("]", 127)), repeat("[", 127) + repeat("]", 127));
  const std::string objects = repeat("{\"a\":", 126) + "[]" + repeat("}", 126);
  EXPECT_EQ(outcome(objects), objects);
  EXPECT_EQ(canonical_outcome(objects), objects);
}

TEST(ReadJson, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    JsonKind kind;
    std::string encoding;
  };
  // Long texts are built with append: GCC 12 at -O2 warns falsely (-Wrestrict) on a literal + a
  // new string.
  const Case cases[] = {
      {"0", JsonKind::UnsignedInteger, "0"},
      {"10", JsonKind::UnsignedInteger, "10"},
      {"18446744073709551615", JsonKind::UnsignedInteger, "18446744073709551615"},
      {"-10", JsonKind::NegativeInteger, "-10"},
      {"-9223372036854775808", JsonKind::NegativeInteger, "-9223372036854775808"},
      {"-0", JsonKind::Float, "-0.0"},
      {"-9223372036854775809", JsonKind::Float, "-9.223372036854776e+18"},
      {"18446744073709551616", JsonKind::Float, "1.8446744073709552e+19"},
      {"1E2", JsonKind::Float, "100.0"},
      {"1e2", JsonKind::Float, "100.0"},
      {"1.0", JsonKind::Float, "1.0"},
      {"1.50", JsonKind::Float, "1.5"},
      {"-1.5", JsonKind::Float, "-1.5"},
      {"0.1", JsonKind::Float, "0.1"},
      {"0.30000000000000004", JsonKind::Float, "0.30000000000000004"},
      {"1e-5", JsonKind::Float, "0.00001"},
      {"1e-6", JsonKind::Float, "1e-6"},
      {"1e15", JsonKind::Float, "1000000000000000.0"},
      {"1e16", JsonKind::Float, "1e+16"},
      // Both sides of the positional range, for fractions the canonical text may copy as
      // written and for those it must convert.
      {"0.00001", JsonKind::Float, "0.00001"},
      {"0.0000123", JsonKind::Float, "0.0000123"},
      {"-0.000099", JsonKind::Float, "-0.000099"},
      {"12345678901234.5", JsonKind::Float, "12345678901234.5"},
      {"0.000001", JsonKind::Float, "1e-6"},
      {"0.0000012", JsonKind::Float, "1.2e-6"},
      {"-0.0000099", JsonKind::Float, "-9.9e-6"},
      {"1E+2", JsonKind::Float, "100.0"},
      {"12e-1", JsonKind::Float, "1.2"},
      {"0.0e0", JsonKind::Float, "0.0"},
      {"5e-324", JsonKind::Float, "5e-324"},
      {"1.7976931348623157e308", JsonKind::Float, "1.7976931348623157e+308"},
      {"1e-400", JsonKind::Float, "0.0"},
      {"-1e-400", JsonKind::Float, "-0.0"},
      {"123.456e-789", JsonKind::Float, "0.0"},
      // An exponent past 32 bits makes zero when the significand is zero or the exponent is
      // negative.
      {"0e99999999999", JsonKind::Float, "0.0"},
      {"1e-99999999999", JsonKind::Float, "0.0"},
      {"-1e-99999999999", JsonKind::Float, "-0.0"},
      // Fraction zeros count in the exponent even while the significand is still zero.
      {std::string("0.").append(400, '0').append("1e400"), JsonKind::Float, "0.1"},
      // Integer digits past 64 bits are dropped and counted in the exponent; fraction digits
      // still fill the significand while they fit.
      {"18446744073709551616.5", JsonKind::Float, "1.8446744073709552e+19"},
      {std::string("1").append(30, '0'), JsonKind::Float, "1e+30"},
      {std::string("0.").append(30, '9'), JsonKind::Float, "1.0"},
      // One IEEE operation per step rounds twice here; correctly rounded reading would give
      // the text back unchanged.
      {"1.3927926388013963e-143", JsonKind::Float, "1.3927926388013965e-143"},
      {"5.409760742964738e+124", JsonKind::Float, "5.409760742964737e+124"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    memory::Arena arena;
    Result<JsonValue> value = read_json(c.text, arena);
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(value.value().kind(), c.kind);
    EXPECT_EQ(encode_json(value.value()), c.encoding);
    EXPECT_EQ(canonical_outcome(c.text), c.encoding);
  }
}

TEST(ReadJson, FractionIsOneDivisionNotTheNearestDouble) {
  // 0.1 is 1 ÷ 10 and 1e-400 passes through 1 ÷ 1e308 first.
  memory::Arena arena;
  EXPECT_EQ(read_json("0.1", arena).value(), JsonValue(1.0 / 10.0));
  EXPECT_EQ(read_json("123e-2", arena).value(), JsonValue(123.0 / 100.0));
  EXPECT_EQ(read_json("7e-320", arena).value(), JsonValue(7.0 / 1e308 / 1e12));
}

TEST(ReadJson, WhiteSpaceOfFourKindsStandsBetweenAnyTokens) {
  const std::string space = " \t\n\r";
  const std::string body = space + "[" + space + "1" + space + "," + space + "{" + space + "\"a\"" +
                           space + ":" + space + "null" + space + "}" + space + "]" + space;
  EXPECT_EQ(outcome(body), R"([1,{"a":null}])");
  EXPECT_EQ(canonical_outcome(body), R"([1,{"a":null}])");
}

TEST(ReadJson, StringsDecodeEscapes) {
  struct Case {
    std::string body;
    std::string content;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20AC")", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\x7F\"", "\x7F"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    memory::Arena arena;
    Result<JsonValue> value = read_json(c.body, arena);
    ASSERT_TRUE(value.ok()) << value.error();
    ASSERT_TRUE(value.value().as_string().has_value());
    EXPECT_EQ(*value.value().as_string(), c.content);
  }
}

TEST(ReadJson, EveryByteAtEveryPlaceOfALongString) {
  // Strings are scanned eight bytes at a time up to the first that ends a plain run: each byte
  // value goes at each place of the words and of the bytes past the last whole word.
  const std::string base = "abcdefghijklmnopq";
  for (int value = 0; value < 256; ++value) {
    if (value == '\\') continue;  // an escape takes the next byte along; covered elsewhere
    for (std::size_t place = 0; place < base.size(); ++place) {
      std::string text = base;
      text[place] = static_cast<char>(value);
      const std::string body = "\"" + text + "\"";
      const std::string column = std::to_string(place + 2);
      std::string expected;
      if (value < 0x20) {
        // Just past the byte, which is a line of its own when it is a line feed.
        expected = "refused: control character (\\u0000-\\u001F) found while parsing a string at " +
                   (value == '\n' ? "line 2 column 0" : "line 1 column " + column);
      } else if (value == '"') {
        expected = "refused: trailing characters at line 1 column " + std::to_string(place + 3);
      } else if (value >= 0x80) {
        expected =
            "refused: invalid unicode code point at line 1 column " + std::to_string(body.size());
      } else {
        expected = body;
      }
      ASSERT_EQ(outcome(body), expected) << "byte " << value << " at " << place;
      ASSERT_EQ(canonical_outcome(body), expected) << "byte " << value << " at " << place;
    }
  }
}

TEST(ReadJson, StringsOfEveryLengthEndAtTheirFirstSpecialByte) {
  // The scan's word test is exact only up to its first mark: strings of every length up to 64,
  // with a quote, a control byte or a non-ASCII byte at each place and another byte that stops
  // a scan right after it.
  const unsigned char stops[] = {'"', 0x00, '\n', 0x1F, 0xC3};
  const unsigned char afters[] = {'"', 0x00, 0x1F, 0x7F, 0xA9, 0xFF};
  for (std::size_t length = 0; length <= 64; ++length) {
    const std::string base(length, 'q');
    for (std::size_t place = 0; place <= length; ++place) {
      for (const unsigned char stop : stops) {
        for (const unsigned char after : afters) {
          std::string text = base;
          if (place < length) text[place] = static_cast<char>(stop);
          if (place + 1 < length) text[place + 1] = static_cast<char>(after);
          const std::string body = "\"" + text + "\"";
          // The first byte that ends a plain run decides, as a byte-by-byte scan finds it.
          std::size_t first = 0;
          while (first < text.size()) {
            const auto at = static_cast<unsigned char>(text[first]);
            if (at == 0xC3 && text.compare(first, 2, "\xC3\xA9") == 0) {
              first += 2;  // é, passed over whole
            } else if (at >= 0x20 && at != '"' && at < 0x80) {
              ++first;
            } else {
              break;
            }
          }
          const auto byte = first < text.size() ? static_cast<unsigned char>(text[first]) : 0;
          std::string expected;
          if (first == text.size()) {
            expected = body;
          } else if (byte < 0x20) {
            expected =
                "refused: control character (\\u0000-\\u001F) found while parsing a "
                "string at " +
                (byte == '\n' ? "line 2 column 0" : "line 1 column " + std::to_string(first + 2));
          } else if (byte == '"') {
            expected = "refused: trailing characters at line 1 column " + std::to_string(first + 3);
          } else {
            // Any other byte after 0xC3 is no UTF-8: covered where each byte goes at each place.
            continue;
          }
          ASSERT_EQ(outcome(body), expected) << "length " << length << " place " << place;
          ASSERT_EQ(canonical_outcome(body), expected) << "length " << length << " place " << place;
        }
      }
    }
  }
}

TEST(ReadJson, ObjectsHoldEachKeyOnceInByteOrder) {
  struct Case {
    std::string body;
    std::string encoding;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"c":1,"b":2,"c":3,"a":4,"b":5})", R"({"a":4,"b":5,"c":3})"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"_\":4,\"ab\":5,\"a\":6,\"\":7}",
       "{\"\":7,\"Z\":3,\"_\":4,\"a\":6,\"ab\":5,\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(outcome(c.body), c.encoding);
    EXPECT_EQ(canonical_outcome(c.body), c.encoding);
  }
}

// A frame body may be 10 MiB; reading it must stay linear even when the keys arrive in the
// worst order for a sorted container.
TEST(ReadJson, TenMebibyteBodyWithKeysInDescendingOrder) {
  constexpr int MEMBERS = 310'000;
  std::string body = "{";
  char member[64];
  for (int i = MEMBERS - 1; i >= 0; --i) {
    std::snprintf(member, sizeof member, "\"k%07d\":%s,", i,
                  i % 2 == 0 ? "[1.5,-2,\"a\\u00e9\"]" : "\"value with some length\"");
    body.append(member);
  }
  body.append(R"("k0000000":null})");
  ASSERT_GE(body.size(), 9u * 1024 * 1024);
  ASSERT_LE(body.size(), 10u * 1024 * 1024);

  memory::Arena arena;
  Result<JsonValue> value = read_json(body, arena);
  ASSERT_TRUE(value.ok()) << value.error();
  const JsonObject object = *value.value().as_object();
  ASSERT_EQ(object.size(), static_cast<std::size_t>(MEMBERS));
  EXPECT_EQ(object.begin()->key, "k0000000");
  EXPECT_TRUE(object.begin()->value.is_null());  // the repeated key's last value
  EXPECT_EQ((object.end() - 1)->key, "k0309999");
  EXPECT_EQ(encode_json((object.end() - 1)->value), "\"value with some length\"");
  EXPECT_EQ(encode_json(*object.find("k0309998")), "[1.5,-2,\"a\xC3\xA9\"]");
  EXPECT_EQ(canonical_outcome(body), encode_json(value.value()));
  EXPECT_TRUE(std::is_sorted(object.begin(), object.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
}

TEST(SkipValue, FollowsAMillionOpenBracketsWithoutRecursion) {
  const std::size_t depth = 1'000'000;
  const std::string body = repeat("[{\"k\":", depth / 2) + "0" + repeat("}]", depth / 2);
  const Result<void> skipped = skip_json(body);
  EXPECT_TRUE(skipped.ok()) << skipped.error();

  const Result<void> unclosed = skip_json(std::string(depth, '['));
  ASSERT_FALSE(unclosed.ok());
  EXPECT_EQ(unclosed.error(), "EOF while parsing a list at line 1 column 1000000");
}

TEST(SkipValue, ChecksSyntaxOnly) {
  const std::string bodies[] = {
      R"("\ude00")", R"("\ud83d")",   R"("\ud83dx")",    "\"\xC3\x28\"",
      "1e400",       "1e99999999999", R"({"\ud800":1})", repeat("[", 200) + repeat("]", 200),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 20));
    const Result<void> skipped = skip_json(body);
    EXPECT_TRUE(skipped.ok()) << skipped.error();
    // The skip ends just past the value: what follows is refused at its first byte.
    const Result<void> followed = skip_json(body + " ,");
    ASSERT_FALSE(followed.ok());
    EXPECT_EQ(followed.error(),
              "trailing characters at line 1 column " + std::to_string(body.size() + 2));
  }
}

}  // namespace
}  // namespace vesk_service::json
