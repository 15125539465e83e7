// Reads arbitrary bytes as one JSON value. Beyond the sanitizers' checks: skipping must agree
// with reading on syntax, the canonical text written while reading must be the value's encoding
// (or the same refusal), and an accepted value must survive encoding and reading again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace vesk_service;

// Refusals that only reading makes: skipping leaves these checks out.
bool only_reading_refuses(const std::string& description) {
  for (const char* message :
       {"invalid unicode code point", "lone leading surrogate in hex escape",
        "unexpected end of hex escape", "number out of range", "recursion limit exceeded"}) {
    if (description.rfind(message, 0) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  memory::Arena arena;
  Result<json::JsonValue> value = json::read_json(body, arena);

  const Result<void> skipped = json::skip_json(body);
  if (value.ok()) {
    fuzz::require(skipped.ok(), "skipping accepts what reading accepts");
  } else if (!only_reading_refuses(value.error())) {
    fuzz::require(!skipped.ok(), "skipping refuses what reading refuses for syntax");
    fuzz::require(skipped.error() == value.error(), "skipping refuses with the same description");
  }
  Result<json::CanonicalText> canonical = json::read_canonical(body, arena);
  if (value.ok()) {
    fuzz::require(canonical.ok() && canonical.value() == json::encode_json(value.value()),
                  "the canonical text is the encoding of the value read");
  } else {
    fuzz::require(!canonical.ok() && canonical.error() == value.error(),
                  "the canonical text is refused alike");
  }
  if (!value.ok()) return 0;

  const std::string encoding = json::encode_json(value.value());
  Result<json::JsonValue> again = json::read_json(encoding, arena);
  if (!fuzz::contains_float(value.value())) {
    fuzz::require(again.ok(), "an encoding reads again");
    fuzz::require(json::encode_json(again.value()) == encoding, "encoding is stable");
  }
  return 0;
}
