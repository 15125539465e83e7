/*
 * Tests the arena as JSON reading and writing use it: a small request parsed and answered stays
 * within the arena without taking memory from the system, while large values make it take system
 * chunks that stay valid until the arena is destroyed.
 */
#include "memory/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace vesk_service::memory {
namespace {

// The arena as the JSON room uses it: the values of a request, and the text made from them.
using json::encode_json;
using json::JsonValue;
using json::make_object;
using json::make_string;
using json::read_json;

TEST(Arena, SmallRequestTakesNothingFromTheSystem) {
  const std::string body =
      R"({"id":"3f9a1c2e","timestamp":1738311302,"command":"GetStatus","payload":null,)"
      R"("signature":"5bfe2ce0f28f63b9266936dadab280d0d5776b18ada5131d7f2ffb18f2a8a9cb"})";
  Arena arena;
  Result<JsonValue> value = read_json(body, arena);
  ASSERT_TRUE(value.ok()) << value.error();
  const JsonValue reply = make_object(
      arena, {{"id", make_string(arena, "3f9a1c2e")}, {"data", make_object(arena, {{"pid", 1}})}});
  EXPECT_EQ(encode_json(reply), R"({"data":{"pid":1},"id":"3f9a1c2e"})");
  EXPECT_EQ(arena.system_bytes(), 0u);
}

TEST(Arena, LargeValuesLiveInChunksUntilTheArenaDies) {
  Arena arena;
  std::string text(300'000, 'x');
  const JsonValue first = make_string(arena, text);
  std::string body = "[";
  for (int i = 0; i < 100'000; ++i) body += "1,";
  body.back() = ']';
  Result<JsonValue> array = read_json(body, arena);
  ASSERT_TRUE(array.ok()) << array.error();
  // Overwriting the source text shows that make_string kept its own copy in the arena, as the
  // check of `first` below relies on.
  text.assign(text.size(), 'y');
  // The bound is the 300,000 characters plus one JsonValue for each of the 100,000 array elements,
  // so both values must sit in system chunks.
  EXPECT_GT(arena.system_bytes(), 300'000u + 100'000u * sizeof(JsonValue));
  EXPECT_EQ(*first.as_string(), std::string(300'000, 'x'));
  EXPECT_EQ(array.value().as_array()->size(), 100'000u);
  EXPECT_EQ(encode_json(array.value()), body);
}

}  // namespace
}  // namespace vesk_service::memory
