// The strict JSON reader's entry points: one forward pass over a body held in memory, exact error
// texts with a line and column, a nesting budget of 127 open containers for values it builds and
// none for values it skips. Each reads one whole value: only white space may follow it. Values
// are built in an arena, strings without escapes as views into the body (see arena.h for how
// long they live). Any thread may call them, each with an arena of its own. A failure text is
// the DecodeError's description (decode_error.h).
//
// One walk of the grammar serves them all: it owns nesting, commas, colons, the budget and where
// each kind of error is reported, and hands what it meets to a handler that builds a value,
// writes the canonical text, merely skips, or fills a record's fields.
#pragma once

#include <span>
#include <string_view>
#include <type_traits>

#include "json/decode_error.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "memory/arena.h"
#include "result.h"

namespace vesk_service::json {

// Reads body as one JSON value into arena. The value borrows from both.
Result<JsonValue> read_json(std::string_view body, memory::Arena& arena);

// Writes the value body holds in its canonical encoding (see writer.h) instead of building it:
// refuses exactly what read_json() refuses, at the same places. The text borrows from both.
Result<CanonicalText> read_canonical(std::string_view body, memory::Arena& arena);

// Checks body's syntax only: strings are not tested for UTF-8 or surrogate pairing, numbers are
// not converted, nesting is unlimited.
Result<void> skip_json(std::string_view body);

// read_record()'s untyped core: reads body into the record whose fields' places are `members`,
// in the order of `fields`.
Result<void> read_fields(std::string_view body, memory::Arena& arena, std::string_view expected,
                         std::span<const Field> fields, std::span<void* const> members);

// Reads body into a new record of the type RECORD (a RecordFields) declares, in arena. Any other
// value than an object or array is refused as of the wrong type; a field given twice, a missing
// field and an array of another length are refused where they are found, and in the array form
// whatever follows the last field is trailing characters. Unknown members are checked for
// syntax only, as skip_json() checks. The record borrows from body and arena as its fields do.
template <const auto& RECORD>
[[gnu::hot]] auto read_record(std::string_view body, memory::Arena& arena)
    -> Result<typename std::remove_cvref_t<decltype(RECORD)>::RecordType> {
  // Read in place, where it is returned from: the record is not copied.
  using Record = typename std::remove_cvref_t<decltype(RECORD)>::RecordType;
  Result<Record> out = Record{};
  const auto places = field::places_in<RECORD>(out.value());
  Result<void> read = read_fields(body, arena, RECORD.expected, RECORD.fields, places);
  if (!read.ok()) out = fail(read.error());
  return out;
}

}  // namespace vesk_service::json
