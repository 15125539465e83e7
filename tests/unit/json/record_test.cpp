/*
 * Tests two ways of filling a struct from JSON, both driven by a constexpr table of fields built
 * from member pointers and wrapped with a type name. read_record reads straight from text into an
 * arena and places each refusal at a line and column. decode_record works from a JsonValue that
 * read_json has already built, and its refusals carry no position. Both accept either an object
 * keyed by field name or an array that gives the fields in table order.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace vesk_service::json {
namespace {

enum class Colour : std::uint8_t { Red, Green, Blue };
// The spellings are in enumerator order: "Blue" fills Colour::Blue, and the unknown-variant
// refusal lists them in this order.
constexpr std::array<std::string_view, 3> COLOURS = {"Red", "Green", "Blue"};

// A record with a field of each decoder, so that nothing here is the protocol's.
struct Sample {
  std::string_view label;
  std::uint64_t count = 0;
  Colour colour = Colour::Red;
  // Compares equal to the canonical encoding, with keys sorted and 1.50 written as 1.5, while
  // received() keeps the bytes as sent.
  CanonicalText extra;
};

// The table order is the array form's order, and its four entries give the "with 4 elements" in
// length refusals.
constexpr Field SAMPLE_FIELDS[] = {
    text_field<&Sample::label>("label"),
    unsigned_field<&Sample::count>("count"),
    name_field<&Sample::colour>("colour", COLOURS),
    canonical_field<&Sample::extra>("extra"),
};
// This name is quoted in the record's own type and length refusals.
constexpr RecordFields<Sample> SAMPLE = {"struct Sample", SAMPLE_FIELDS};

TEST(ReadRecord, ObjectAndArrayFormsFillEachField) {
  const std::string bodies[] = {
      R"({"label":"a\u0062","count":7,"colour":"Blue","extra":{"z":[1.50],"y":null}})",
      R"({"extra":{"z":[1.50],"y":null},"colour":{"Blue":null},"count":7,"label":"ab"})",
      " [ \"ab\" , 7 , \"Blue\" , {\"z\":[1.50],\"y\":null} ]\n",
      // Unknown members are skipped wherever they stand, repeated or not.
      R"({"x":1,"label":"ab","x":[{}],"count":7,"colour":"Blue",)"
      R"("extra":{"z":[1.50],"y":null},"x":"\ud800"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    memory::Arena arena;
    Result<Sample> sample = read_record<SAMPLE>(body, arena);
    ASSERT_TRUE(sample.ok()) << sample.error();
    EXPECT_EQ(sample.value().label, "ab");
    EXPECT_EQ(sample.value().count, 7u);
    EXPECT_EQ(sample.value().colour, Colour::Blue);
    EXPECT_EQ(sample.value().extra, R"({"y":null,"z":[1.5]})");
    EXPECT_EQ(sample.value().extra.received(), R"({"z":[1.50],"y":null})");
  }
}

// An unsigned field takes exactly the numbers that read as unsigned integers, with their value:
// every length of digits up to and past the 64-bit range, and every other shape of number.
TEST(ReadRecord, UnsignedFieldTakesTheUnsignedIntegersTheReaderReads) {
  // These are shapes that read as floats ("-0", "1.0", "1e2"), shapes refused as syntax ("01",
  // "1.", "-") and one too long for 64 bits.
  std::vector<std::string> numbers = {
      "0",   "-0",   "-1", "01",  "00", "1.0",   "1.", "1e2",   "1E2",
      "0e0", "1e-0", "-",  "0.5", "9.", "1e400", "2e", "1.5e3", "10000000000000000000000000"};
  std::string digits;
  // These are prefixes of "1234567890..." and runs of nines up to 21 digits. Twenty nines already
  // exceed 18446744073709551615, so from there they read as floats and must be refused.
  for (int length = 1; length <= 21; ++length) {
    digits += static_cast<char>('0' + length % 10);
    numbers.push_back(digits);
    numbers.push_back(std::string(static_cast<std::size_t>(length), '9'));
  }
  // These are the unsigned maximum, one past it, and 2^63, which fits no int64 but fits a u64.
  for (const std::string_view edge :
       {"18446744073709551615", "18446744073709551616", "9223372036854775808"}) {
    numbers.emplace_back(edge);
  }
  for (const std::string& number : numbers) {
    // The number goes in the array form, then first in the object form, then between spaces, so
    // its end is found both at a comma and at whitespace.
    for (const std::string& body : {"[\"a\"," + number + ",\"Red\",null]",
                                    R"({"count":)" + number +
                                        R"(,"label":"a","colour":"Red",)"
                                        R"("extra":null})",
                                    "[\"a\", " + number + " ,\"Red\",null]"}) {
      SCOPED_TRACE(body);
      memory::Arena arena;
      // read_json alone decides the answer. A number that fails to read, or reads as anything
      // other than an unsigned integer, must make the record fail too.
      const Result<JsonValue> value = read_json(number, arena);
      const std::optional<std::uint64_t> expected =
          value.ok() ? value.value().as_unsigned() : std::nullopt;
      Result<Sample> sample = read_record<SAMPLE>(body, arena);
      ASSERT_EQ(sample.ok(), expected.has_value()) << (sample.ok() ? "" : sample.error());
      if (expected) {
        EXPECT_EQ(sample.value().count, *expected);
      }
    }
  }
}

TEST(ReadRecord, RefusalsNameTheFaultAndWhereItIs) {
  struct Case {
    std::string body;
    std::string description;
  };
  const Case cases[] = {
      // The record itself.
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {" 12 ", "invalid type: integer `12`, expected struct Sample at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} {}", "missing field `label` at line 1 column 2"},
      // The array form: the declared length, and nothing after the last field.
      {"[]", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
      {R"(["a",1,"Red"])",
       "invalid length 3, expected struct Sample with 4 elements at line 1 column 13"},
      {R"(["a",1,)", "EOF while parsing a value at line 1 column 7"},
      {R"(["a",1,"Red",null)", "EOF while parsing a list at line 1 column 17"},
      {R"(["a",1,"Red",null,2])", "trailing characters at line 1 column 19"},
      {R"(["a",1,"Red",null,])", "trailing comma at line 1 column 19"},
      {R"(["a",1,"Red",null,)", "trailing characters at line 1 column 18"},
      {R"(["a",1,"Red",null:)", "trailing characters at line 1 column 18"},
      {R"(["a",1,"Red",null] ])", "trailing characters at line 1 column 20"},
      // The object form: each field once, all of them, keys read as strings.
      {R"({"count":1,"label":"a","count" :2})", "duplicate field `count` at line 1 column 31"},
      {"{\"count\":1,\n\"count\"\n:2}", "duplicate field `count` at line 3 column 0"},
      {R"({"label":"a","count":1,"extra":null})", "missing field `colour` at line 1 column 36"},
      {"{\"extra\":1\n}", "missing field `label` at line 2 column 1"},
      {R"({"label" "a"})", "expected `:` at line 1 column 10"},
      {R"({"label":"a" "count":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      // An unknown member's value is checked for syntax only, but its key is a string like any.
      {"{\"\xC3\x28\":1}", "invalid unicode code point at line 1 column 5"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      // The fields' own refusals.
      {R"({"count":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
      {R"({"colour":"Purple"})",
       "unknown variant `Purple`, expected one of `Red`, `Green`, `Blue` at line 1 column 18"},
      {R"({"extra":[[)", "EOF while parsing a list at line 1 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    memory::Arena arena;
    Result<Sample> sample = read_record<SAMPLE>(c.body, arena);
    ASSERT_FALSE(sample.ok());
    EXPECT_EQ(sample.error(), c.description);
  }
}

// What a field was given instead of its kind of value is named in the refusal. A scalar is read
// and the refusal placed past it; an array or object is only named, at its first byte.
TEST(ReadRecord, TypeErrorsDescribeTheValueFound) {
  struct Case {
    std::string value;
    std::string description;
    // This is the count of bytes from the value's start to the refusal. For a scalar it is the
    // whole value, leading spaces included; for an array or object it only reaches the opening
    // bracket or brace.
    std::size_t offset_after;
  };
  const Case cases[] = {
      {" null", "null", 5},
      {"true", "boolean `true`", 4},
      {"false", "boolean `false`", 5},
      {"-5", "integer `-5`", 2},
      {"18446744073709551615", "integer `18446744073709551615`", 20},
      {"1.0", "floating point `1.0`", 3},
      {"1e20", "floating point `1e+20`", 4},
      {"-0", "floating point `-0.0`", 2},
      {R"("a\"b\\c")", R"(string "a\"b\\c")", 9},
      {R"("\t\r\n\u0000")", R"(string "\t\r\n\0")", 14},
      {R"("\u0007\u007f\u0085\u00e9")", "string \"\\u{7}\\u{7f}\\u{85}\xC3\xA9\"", 26},
      {"  [1]", "sequence", 2},
      {"{}", "map", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A string is the wrong type for the number field, anything else for the text field.
    const bool string = c.value[0] == '"';
    const std::string prefix = string ? R"({"count":)" : R"({"label":)";
    memory::Arena arena;
    Result<Sample> sample = read_record<SAMPLE>(prefix + c.value, arena);
    ASSERT_FALSE(sample.ok());
    // The unsigned field's expected kind is spelled "u64" and the text field's is "a string".
    EXPECT_EQ(sample.error(), "invalid type: " + c.description + ", expected " +
                                  (string ? "u64" : "a string") + " at line 1 column " +
                                  std::to_string(prefix.size() + c.offset_after));
  }
}

TEST(ReadRecord, FieldValueThatIsNoValueIsRefusedForItsSyntax) {
  struct Case {
    std::string value;
    std::string description;
    std::size_t column;  // counted from the value's start
  };
  // "}" is refused after its one byte, and "nul" runs into the end of the text after three.
  const Case cases[] = {
      {"}", "expected value", 1},
      {"  ", "EOF while parsing a value", 2},
      {"nul", "EOF while parsing a value", 3},
      {"\"\\q\"", "invalid escape", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string prefix = c.value[0] == '"' ? R"({"count":)" : R"({"label":)";
    memory::Arena arena;
    Result<Sample> sample = read_record<SAMPLE>(prefix + c.value, arena);
    ASSERT_FALSE(sample.ok());
    EXPECT_EQ(sample.error(),
              c.description + " at line 1 column " + std::to_string(prefix.size() + c.column));
  }
}

// An optional field between required ones: the array form may end only where every field left
// out is optional.
struct Options {
  // Unlike Sample's string_view, these fields are std::string, filled through the owned_ field
  // makers.
  std::string name;
  std::optional<std::string> note;
  std::string owner;
};

// decode_record uses a ValueField table, which works on a value already read rather than on text.
constexpr ValueField OPTIONS_FIELDS[] = {
    owned_text_field<&Options::name>("name"),
    owned_optional_text_field<&Options::note>("note"),
    owned_text_field<&Options::owner>("owner"),
};
constexpr ValueRecordFields<Options> OPTIONS = {"struct Options", OPTIONS_FIELDS};

TEST(DecodeRecord, OptionalFieldsMayBeAbsentOrNull) {
  struct Case {
    std::string value;
    std::optional<std::string> note;
  };
  // An absent note and a null one both give nullopt, and the unknown member "other" is passed
  // over.
  const Case cases[] = {
      {R"({"owner":"o","name":"n"})", std::nullopt},
      {R"({"owner":"o","note":null,"name":"n"})", std::nullopt},
      {R"({"owner":"o","note":"x","name":"n","other":1})", "x"},
      {R"(["n",null,"o"])", std::nullopt},
      {R"(["n","x","o"])", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    memory::Arena arena;
    // Every body here reads, so the JsonValue is taken without a check.
    Result<Options> options = decode_record<OPTIONS>(read_json(c.value, arena).value());
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_EQ(options.value().name, "n");
    EXPECT_EQ(options.value().note, c.note);
    EXPECT_EQ(options.value().owner, "o");
  }
}

TEST(DecodeRecord, RefusalsNameTheFaultWithoutAPosition) {
  struct Case {
    std::string value;
    std::string description;
  };
  // Dropping the required last field is refused, even when the optional note is present as null.
  // Extra elements give their own wording. In ["n",1,"o",4], the note's type error comes before
  // the length error, so elements are decoded before the excess is checked.
  const Case cases[] = {
      {"7", "invalid type: integer `7`, expected struct Options"},
      {R"({"name":"n"})", "missing field `owner`"},
      {R"(["n"])", "invalid length 1, expected struct Options with 3 elements"},
      {R"(["n",null])", "invalid length 2, expected struct Options with 3 elements"},
      {R"(["n",null,"o",4])", "invalid length 4, expected fewer elements in array"},
      {R"(["n",1,"o",4])", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    memory::Arena arena;
    Result<Options> options = decode_record<OPTIONS>(read_json(c.value, arena).value());
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error(), c.description);
  }
}

}  // namespace
}  // namespace vesk_service::json
