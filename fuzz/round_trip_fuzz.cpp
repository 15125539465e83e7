// The round trip of every value the reader accepts: encode, read, encode again.
//
// Without floats the first encoding is a fixed point: reading it gives the same value and the
// same bytes. Floats cannot promise that. Reading is deliberately not correctly rounded, so the
// shortest digits of a double may read back as a neighbour, and some neighbours read as each
// other for ever (9.28649177210066e+204 and 9.286491772100661e+204 swap on every round), so no
// number of extra rounds is sure to reach a fixed point. What the reader does guarantee is
// checked instead:
//   - every encoding reads again;
//   - everything but the floats comes back exactly, in the same places;
//   - a float keeps its sign and moves by at most MAX_FLOAT_DRIFT units in the last place;
//   - a float comes back exactly when its conversion is one rounding of exact operands: a
//     significand of at most 2^53 and a decimal exponent within ±22.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace vesk_service;
using json::JsonKind;
using json::JsonValue;

// The conversion rounds the significand, the power of ten and the product (twice each below
// 1e-308): about three and a half units at worst. Anything beyond this is a fault.
constexpr std::uint64_t MAX_FLOAT_DRIFT = 4;

// Whether the reader turns this text into a double with a single rounding. It takes every digit
// into the significand and counts the fraction digits into the decimal exponent.
bool converts_exactly(std::string_view text) {
  std::uint64_t significand = 0;
  long exponent = 0;
  bool fraction = false;
  std::size_t i = text.front() == '-' ? 1 : 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    if (significand > (std::uint64_t{1} << 53) / 10) return false;
    significand = significand * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (fraction) --exponent;
  }
  if (i < text.size()) {
    // The writer always signs its exponent: e+20, e-7.
    int written = 0;
    (void)std::from_chars(text.data() + i + 2, text.data() + text.size(), written);
    exponent += text[i + 1] == '-' ? -written : written;
  }
  return significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22;
}

void check_float(double first, double second) {
  fuzz::require(std::isfinite(first) && std::isfinite(second), "floats read are finite");
  fuzz::require(std::signbit(first) == std::signbit(second), "a float keeps its sign");
  const auto left = std::bit_cast<std::uint64_t>(std::fabs(first));
  const auto right = std::bit_cast<std::uint64_t>(std::fabs(second));
  const std::uint64_t drift = left > right ? left - right : right - left;
  fuzz::require(drift <= MAX_FLOAT_DRIFT, "a float moves by a few units in the last place");
  std::string text;
  json::write_float(first, text);
  if (converts_exactly(text)) {
    fuzz::require(drift == 0, "a float read with one rounding comes back exactly");
  }
}

// `second` was read from the encoding of `first`.
void check_same_but_floats(const JsonValue& first, const JsonValue& second) {
  fuzz::require(first.kind() == second.kind(), "every value keeps its kind");
  switch (first.kind()) {
    case JsonKind::Float:
      check_float(*first.as_float(), *second.as_float());
      return;
    case JsonKind::Array: {
      const json::JsonArray left = *first.as_array();
      const json::JsonArray right = *second.as_array();
      fuzz::require(left.size() == right.size(), "an array keeps its length");
      for (std::size_t i = 0; i < left.size(); ++i) check_same_but_floats(left[i], right[i]);
      return;
    }
    case JsonKind::Object: {
      const json::JsonObject left = *first.as_object();
      const json::JsonObject right = *second.as_object();
      fuzz::require(left.size() == right.size(), "an object keeps its members");
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        fuzz::require(l->key == r->key, "an object keeps its keys in order");
        check_same_but_floats(l->value, r->value);
      }
      return;
    }
    default:
      fuzz::require(first == second, "a value other than a float comes back exactly");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  memory::Arena arena;
  Result<JsonValue> value = json::read_json(body, arena);
  if (!value.ok()) return 0;

  const std::string encoding = json::encode_json(value.value());
  Result<JsonValue> again = json::read_json(encoding, arena);
  fuzz::require(again.ok(), "an encoding reads again");
  check_same_but_floats(value.value(), again.value());
  if (!fuzz::contains_float(value.value())) {
    fuzz::require(json::encode_json(again.value()) == encoding, "the encoding is a fixed point");
  }
  return 0;
}
