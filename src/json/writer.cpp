#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vesk_service::json {
namespace {

// For each byte: 0 when it is copied, otherwise the letter that follows the backslash.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[static_cast<std::size_t>(byte)] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}

constexpr std::array<char, 256> ESCAPES = make_escape_table();
constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::uint64_t load_word(const char* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Whether any of the eight bytes is a control byte, a double quote or a backslash. Exact: each
// test below sets a byte's high bit only where that byte matches (no borrow crosses a byte,
// because a byte with its own high bit set is masked out first).
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  constexpr std::uint64_t HIGH = 0x8080808080808080u;
  const std::uint64_t low_bits = word & ~HIGH;
  const auto is_zero = [](std::uint64_t x) { return ((((x & ~HIGH) + ~HIGH) | x) & HIGH) ^ HIGH; };
  const std::uint64_t control = ((low_bits + (0x80 - 0x20) * ONES) & HIGH) ^ HIGH;
  return ((control & ~word) | is_zero(word ^ ('"' * ONES)) | is_zero(word ^ ('\\' * ONES))) != 0;
}

template <class Integer>
void append_integer(Integer number, std::string& out) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
  (void)error;  // 24 bytes hold any 64-bit number
  out.append(digits, end);
}

}  // namespace

void encode_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Most text needs no escape: pass over eight such bytes at a time.
    while (size - i >= 8 && !needs_escape(load_word(data + i))) i += 8;
    if (i == size) break;
    const auto byte = static_cast<unsigned char>(data[i]);
    const char escape = ESCAPES[byte];
    if (escape == 0) continue;
    out.append(data + run_start, i - run_start);
    out.push_back('\\');
    out.push_back(escape);
    if (escape == 'u') {
      out.append("00");
      out.push_back(HEX_DIGITS[byte >> 4]);
      out.push_back(HEX_DIGITS[byte & 0x0F]);
    }
    run_start = i + 1;
  }
  out.append(data + run_start, size - run_start);
  out.push_back('"');
}

void write_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0.0) {
    out.append("0.0");
    return;
  }
  // The scientific form gives the shortest round-trip digits d[.ddd] and the exponent; the
  // layout below is ours.
  char buffer[32];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)error;  // 32 bytes hold 17 digits, the point and a three-digit exponent
  char digits[17];
  int count = 0;
  const char* cursor = buffer;
  for (; *cursor != 'e'; ++cursor) {
    if (*cursor != '.') digits[count++] = *cursor;
  }
  int exponent = 0;
  ++cursor;  // the 'e'
  const bool negative_exponent = *cursor == '-';
  ++cursor;  // its sign, always present
  (void)std::from_chars(cursor, end, exponent);
  if (negative_exponent) exponent = -exponent;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(count));
    } else if (count <= exponent + 1) {
      out.append(digits, static_cast<std::size_t>(count));
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out.append(".0");
    } else {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      out.append(digits, integer_digits);
      out.push_back('.');
      out.append(digits + integer_digits, static_cast<std::size_t>(count) - integer_digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(count - 1));
  }
  out.push_back('e');
  out.push_back(negative_exponent ? '-' : '+');
  append_integer(negative_exponent ? -exponent : exponent, out);
}

namespace {

// The encoder proper; `after_item` runs after each array element and object member, where the
// output may be handed over.
template <class AfterItem>
void encode(const JsonValue& value, std::string& out, const AfterItem& after_item) {
  switch (value.kind()) {
    case JsonKind::Null:
      out.append("null");
      return;
    case JsonKind::Boolean:
      out.append(*value.as_bool() ? "true" : "false");
      return;
    case JsonKind::UnsignedInteger:
      append_integer(*value.as_unsigned(), out);
      return;
    case JsonKind::NegativeInteger:
      append_integer(*value.as_negative(), out);
      return;
    case JsonKind::Float:
      write_float(*value.as_float(), out);
      return;
    case JsonKind::String:
      encode_string(*value.as_string(), out);
      return;
    case JsonKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        encode(element, out, after_item);
        after_item(out);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& member : *value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        encode_string(member.key, out);
        out.push_back(':');
        encode(member.value, out, after_item);
        after_item(out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void encode_value(const JsonValue& value, std::string& out) {
  encode(value, out, [](std::string&) {});
}

void encode_value_in_pieces(const JsonValue& value, std::string& out,
                            const PieceConsumer& consume) {
  encode(value, out, [&consume](std::string& buffer) {
    if (buffer.size() < PIECE_SIZE) return;
    consume(buffer);
    buffer.clear();
  });
}

std::string encode_json(const JsonValue& value) {
  std::string out;
  out.reserve(INITIAL_OUTPUT_CAPACITY);
  encode_value(value, out);
  return out;
}

}  // namespace vesk_service::json
