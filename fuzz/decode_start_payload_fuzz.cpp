// Decodes a start payload from any value the reader accepts. An accepted payload must hold
// exactly the strings the value carried, and its other form (array for object, object for
// array) must decode to the same payload; the canonical encoding of the value must decode the
// same way as the value itself, refusals included.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/messages.h"

namespace {

using namespace vesk_service;
using json::JsonValue;
using protocol::StartClashPayload;

bool same_payload(const StartClashPayload& left, const StartClashPayload& right) {
  return left.bin_path == right.bin_path && left.config_dir == right.config_dir &&
         left.log_file == right.log_file && left.controller == right.controller;
}

JsonValue controller_value(const StartClashPayload& payload) {
  return payload.controller ? JsonValue(std::string_view(*payload.controller)) : JsonValue(nullptr);
}

// The other forms borrow the payload's strings and live in `arena`.
JsonValue as_array(memory::Arena& arena, const StartClashPayload& payload) {
  return json::make_array(arena,
                          {std::string_view(payload.bin_path), std::string_view(payload.config_dir),
                           std::string_view(payload.log_file), controller_value(payload)});
}

JsonValue as_object(memory::Arena& arena, const StartClashPayload& payload) {
  return json::make_object(arena, {{"bin_path", std::string_view(payload.bin_path)},
                                   {"config_dir", std::string_view(payload.config_dir)},
                                   {"log_file", std::string_view(payload.log_file)},
                                   {"controller", controller_value(payload)}});
}

// The string at `key` (object form) or `index` (array form), if the value holds one there.
std::optional<std::string> text_at(const JsonValue& value, std::string_view key,
                                   std::size_t index) {
  const JsonValue* field = nullptr;
  if (const std::optional<json::JsonObject> object = value.as_object()) field = object->find(key);
  if (const std::optional<json::JsonArray> array = value.as_array()) {
    if (index < array->size()) field = &(*array)[index];
  }
  if (field == nullptr || !field->as_string()) return std::nullopt;
  return std::string(*field->as_string());
}

void check_accepted(const JsonValue& value, const StartClashPayload& payload) {
  fuzz::require(text_at(value, "bin_path", 0) == payload.bin_path, "bin_path comes from its field");
  fuzz::require(text_at(value, "config_dir", 1) == payload.config_dir,
                "config_dir comes from its field");
  fuzz::require(text_at(value, "log_file", 2) == payload.log_file, "log_file comes from its field");
  fuzz::require(text_at(value, "controller", 3) == payload.controller,
                "controller is the field's string, or none");

  memory::Arena arena;
  const JsonValue other = value.as_object() ? as_array(arena, payload) : as_object(arena, payload);
  Result<StartClashPayload> again = protocol::decode_start_payload(other);
  fuzz::require(again.ok(), "the other form of an accepted payload is accepted");
  fuzz::require(same_payload(again.value(), payload), "both forms give the same payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  memory::Arena arena;
  Result<JsonValue> value = json::read_json(body, arena);
  if (!value.ok()) return 0;

  Result<StartClashPayload> payload = protocol::decode_start_payload(value.value());
  if (payload.ok()) check_accepted(value.value(), payload.value());

  // A float's text may move by a unit in the last place on the way round, and refusals quote it.
  if (fuzz::contains_float(value.value())) return 0;
  const std::string encoding = json::encode_json(value.value());
  Result<JsonValue> reread = json::read_json(encoding, arena);
  fuzz::require(reread.ok(), "an encoding reads again");
  Result<StartClashPayload> from_encoding = protocol::decode_start_payload(reread.value());
  fuzz::require(from_encoding.ok() == payload.ok(), "the encoding is accepted alike");
  if (payload.ok()) {
    fuzz::require(same_payload(from_encoding.value(), payload.value()),
                  "the encoding gives the same payload");
  } else {
    fuzz::require(from_encoding.error() == payload.error(), "the encoding is refused alike");
  }
  return 0;
}
