/*
 * Checks the value model through its builders and the writer. make_object orders members by
 * comparing keys as unsigned bytes, with a prefix first, and keeps only the last value of a
 * repeated key. The integer constructors choose their kind by sign, the builders copy every text
 * into the arena, and equality tells kinds and zero signs apart. Object order is mostly observed
 * through keys_of or encode_json, so it is checked as iteration and the writer see it.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/writer.h"

namespace vesk_service::json {
namespace {

// Collects the keys in iteration order as std::string, so the comparisons below are by bytes and a
// key with a zero byte keeps its full length.
std::vector<std::string> keys_of(const JsonObject& object) {
  std::vector<std::string> keys;
  for (const JsonMember& member : object) keys.emplace_back(member.key);
  return keys;
}

TEST(JsonObject, MakeObjectKeepsKeysInByteOrderAndTheLastValue) {
  memory::Arena arena;
  std::vector<JsonMember> members;
  // Seven keys each map to their own text, then "a" is added again with 1. In the result, "" sorts
  // first as a prefix of every key, and "B" (0x42) comes before "_" (0x5F), which comes before the
  // lowercase keys. Only one "a" remains, holding 1. find matches case exactly, so "A" is absent.
  for (const char* key : {"b", "\xC3\xA9", "a", "B", "_", "ab", ""}) members.push_back({key, key});
  members.push_back({"a", 1});
  const JsonObject object = *make_object(arena, members).as_object();
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"", "B", "_", "a", "ab", "b", "\xC3\xA9"}));
  ASSERT_NE(object.find("a"), nullptr);
  EXPECT_EQ(*object.find("a"), JsonValue(1));
  EXPECT_EQ(object.find("c"), nullptr);
  EXPECT_EQ(object.find("A"), nullptr);
}

// Keys that share a long prefix, differ by a zero byte, or by a byte above 0x7F, which sorts
// after every ASCII byte.
TEST(JsonObject, KeysSortAsUnsignedBytesWithAPrefixFirst) {
  memory::Arena arena;
  // The two-byte key needs an explicit length, since a plain literal would end at the zero byte.
  // "a" sorts before "a\0" because a prefix comes first. "a\x7F" comes after every "abcdefgh" key
  // because 'b' is 0x62.
  const std::string_view keys[] = {"abcdefgh2", "abcdefgh", "abcdefgh1", std::string_view("a\0", 2),
                                   "a",         "a\xFF",    "a\x7F",     "abcdefgh\x80"};
  std::vector<JsonMember> members;
  for (const std::string_view key : keys) members.push_back({key, nullptr});
  const std::vector<std::string> ordered = {
      "a",         std::string("a\0", 2), "abcdefgh", "abcdefgh1",
      "abcdefgh2", "abcdefgh\x80",        "a\x7F",    "a\xFF"};
  EXPECT_EQ(keys_of(*make_object(arena, members).as_object()), ordered);
  // Each adjacent pair is checked in both directions, so compare_keys must be strictly negative
  // one way and strictly positive the other, never zero for distinct keys.
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(ordered[i]));
    EXPECT_LT(compare_keys(ordered[i - 1], ordered[i]), 0);
    EXPECT_GT(compare_keys(ordered[i], ordered[i - 1]), 0);
  }
}

TEST(JsonObject, MakeObjectKeepsTheLastOfRepeatedKeys) {
  struct Case {
    std::vector<std::pair<std::string, int>> members;
    std::string encoding;
  };
  // Keys k40 down to k01, then k39 again: beyond the size that is sorted by insertion.
  const auto key = [](int number) {
    // Zero-padding below ten makes byte order match number order: k01 through k40.
    return std::string(number < 10 ? "k0" : "k") + std::to_string(number);
  };
  std::vector<std::pair<std::string, int>> many;
  // Each key gets 40 - number, so k40 holds 0 and k01 holds 39. The repeat of k39 with -1 must
  // replace its earlier 1, which is why the expected encoding writes -1 there.
  for (int number = 40; number >= 1; --number) many.emplace_back(key(number), 40 - number);
  many.emplace_back(key(39), -1);
  std::string many_encoding = "{";
  for (int number = 1; number <= 40; ++number) {
    // Appended in parts: GCC 12 at -O2 warns falsely (-Wrestrict) on a literal + a new string.
    many_encoding.append("\"").append(key(number)).append("\":");
    many_encoding.append(number == 39 ? "-1" : std::to_string(40 - number));
    many_encoding += number == 40 ? "}" : ",";
  }
  const Case cases[] = {
      {{}, "{}"},
      {{{"a", 1}, {"b", 2}}, R"({"a":1,"b":2})"},
      {{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {{{"a", 1}, {"a", 2}, {"a", 3}}, R"({"a":3})"},
      {{{"c", 1}, {"a", 2}, {"c", 3}, {"b", 4}, {"a", 5}}, R"({"a":5,"b":4,"c":3})"},
      {many, many_encoding},
  };
  // A fresh arena per case keeps the objects built by different cases apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    memory::Arena arena;
    std::vector<JsonMember> members;
    for (const auto& [name, number] : c.members) members.push_back(JsonMember{name, number});
    EXPECT_EQ(encode_json(make_object(arena, members)), c.encoding);
  }
}

TEST(JsonValue, IntegerKindFollowsTheSign) {
  EXPECT_EQ(JsonValue(-1).kind(), JsonKind::NegativeInteger);
  // The most negative int64 still has the negative kind and zero counts as unsigned. A
  // non-negative int64, such as 5, can be read back through as_unsigned.
  EXPECT_EQ(JsonValue(std::numeric_limits<std::int64_t>::min()).kind(), JsonKind::NegativeInteger);
  EXPECT_EQ(JsonValue(0).kind(), JsonKind::UnsignedInteger);
  EXPECT_EQ(JsonValue(std::int64_t{5}).as_unsigned(), 5u);
  EXPECT_EQ(JsonValue(4242u).as_unsigned(), 4242u);
  EXPECT_EQ(JsonValue(1.0).kind(), JsonKind::Float);
  EXPECT_EQ(JsonValue(true).kind(), JsonKind::Boolean);
  EXPECT_EQ(JsonValue("x").kind(), JsonKind::String);
  EXPECT_EQ(JsonValue(nullptr).kind(), JsonKind::Null);
}

// Builders copy every text into the arena, so a value built from short-lived strings keeps them.
TEST(JsonValue, BuiltValuesKeepCopiesOfTheirTexts) {
  memory::Arena arena;
  JsonValue built;
  {
    std::string key = "list";
    std::string text = "two, long enough to live on the heap";
    // Both strings are overwritten before the block ends. A value that only viewed their storage
    // would then encode "gone" or "overwritten" instead of the original texts.
    built = make_object(arena, {{key, make_array(arena, {1, make_string(arena, text)})}});
    key.assign("gone");
    text.assign("overwritten");
  }
  EXPECT_EQ(encode_json(built), R"({"list":[1,"two, long enough to live on the heap"]})");
}

TEST(JsonValue, EqualityKeepsKindsAndZeroSignsApart) {
  EXPECT_EQ(JsonValue(1.5), JsonValue(1.5));
  // 0.0 and -0.0 are equal as doubles but different as values. An unsigned 1 and the float 1.0
  // also differ, because equality checks the kind first.
  EXPECT_NE(JsonValue(0.0), JsonValue(-0.0));
  EXPECT_NE(JsonValue(1u), JsonValue(1.0));
  EXPECT_NE(JsonValue("1"), JsonValue(1u));
  memory::Arena arena;
  // Two arrays built separately are equal, so arrays compare by their elements rather than by
  // identity, and a difference in length alone makes them unequal.
  EXPECT_EQ(make_array(arena, {1, nullptr}), make_array(arena, {1, nullptr}));
  EXPECT_NE(make_array(arena, {1}), make_array(arena, {1, 1}));
}

}  // namespace
}  // namespace vesk_service::json
