/*
 * Checks how decode errors become text. A DecodeError's description gets "at line L column C"
 * appended only when it was built with a Position. describe gives the wording that type-error
 * refusals use for a value of each JSON kind.
 */
#include "json/decode_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vesk_service::json {
namespace {

TEST(DecodeError, DescriptionAddsThePositionWhenThereIsOne) {
  EXPECT_EQ(DecodeError("missing field `bin_path`").description(), "missing field `bin_path`");
  EXPECT_EQ(DecodeError("expected value", Position{3, 0}).description(),
            "expected value at line 3 column 0");
}

TEST(Describe, NamesEachKindForTypeErrors) {
  struct Case {
    JsonValue value;
    std::string description;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {18446744073709551615u, "integer `18446744073709551615`"},
      {std::numeric_limits<std::int64_t>::min(), "integer `-9223372036854775808`"},
      {1.0, "floating point `1.0`"},
      {1e20, "floating point `1e+20`"},
      {-0.0, "floating point `-0.0`"},
      {"plain \xC3\xA9", "string \"plain \xC3\xA9\""},
      {std::string_view("\\\"\t\r\n\0", 6), R"(string "\\\"\t\r\n\0")"},
      {"\x01\x1b\x7f\xC2\x85", R"(string "\u{1}\u{1b}\u{7f}\u{85}")"},
      {"\xFF", R"(string "\xff")"},
      {JsonArray(), "sequence"},
      {JsonObject(), "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(describe(c.value), c.description);
  }
}

}  // namespace
}  // namespace vesk_service::json
