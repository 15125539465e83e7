// Checks shared by the fuzz targets. Single-threaded, like the fuzzer's driver.
#pragma once

#include "json/value.h"
#include "support/require.h"

namespace vesk_service::fuzz {

// Floats may come back one unit in the last place apart after encoding and reading again,
// because reading is deliberately not correctly rounded; the other kinds must come back exactly.
inline bool contains_float(const json::JsonValue& value) {
  switch (value.kind()) {
    case json::JsonKind::Float:
      return true;
    case json::JsonKind::Array: {
      const json::JsonArray elements = *value.as_array();
      for (const json::JsonValue& element : elements) {
        if (contains_float(element)) return true;
      }
      return false;
    }
    case json::JsonKind::Object: {
      const json::JsonObject members = *value.as_object();
      for (const json::JsonMember& member : members) {
        if (contains_float(member.value)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Ends the run the way libFuzzer records as a crash, with the broken property named.
using testing::require;

}  // namespace vesk_service::fuzz
