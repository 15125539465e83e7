// The canonical JSON writer: compact, object members in ascending key order, one fixed way of
// writing every string and number. Its output is signed and compared byte for byte, so nothing
// here may vary. Pure functions over their arguments; any thread may call them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace vesk_service::json {

// Room for one reply or signing form, so that small outputs are built without reallocating.
inline constexpr std::size_t INITIAL_OUTPUT_CAPACITY = 128;

// Appends the encoding of value to out, making room for `expected_size` bytes first (the length
// of the text a value was read from is a good estimate); the room grows as needed.
void encode_value(const JsonValue& value, std::string& out,
                  std::size_t expected_size = INITIAL_OUTPUT_CAPACITY);

// Receives an encoding in pieces, in order: for outputs that are only passed on (the MAC of a
// signing form), so that a large encoding is not copied to be whole.
using PieceConsumer = std::function<void(std::string_view piece)>;
// Below this size a piece is gathered with its neighbours rather than handed over alone.
inline constexpr std::size_t PIECE_SIZE = std::size_t{64} * 1024;

// Appends text as a JSON string: only the double quote, the backslash and the bytes 0x00-0x1F
// are escaped; every other byte, UTF-8 or not, is copied as it stands.
void encode_string(std::string_view text, std::string& out);

// Writes text as encode_string() does into `out`, which has room for 2 + 6 × text.size() bytes;
// returns the end. For the reader's canonical encoding, which writes into memory of its own.
char* write_string(std::string_view text, char* out);

// The one text form of a float: shortest round-trip digits, positional for decimal exponents
// -5 to 15 (always with a fraction part, 100.0), otherwise d.ddde+X / d.ddde-X; -0.0 keeps its
// sign and a value that is not finite is written null.
void write_float(double value, std::string& out);
// The same into `out`, which has room for FLOAT_TEXT_SIZE bytes; returns the end.
inline constexpr std::size_t FLOAT_TEXT_SIZE = 32;
char* write_float(double value, char* out);

// The encoding of value in a new buffer, sized as encode_value() sizes it.
std::string encode_json(const JsonValue& value,
                        std::size_t expected_size = INITIAL_OUTPUT_CAPACITY);

}  // namespace vesk_service::json
