/*
 * Writes JSON values, strings and floats into a memory::Buffer or a std::string. encode walks a
 * JsonValue recursively: integers go to put_integer, floats to format_float through put_float, and
 * strings and object keys to put_string, which hands off to write_string once it finds a byte
 * needing an escape. The std::string entry points build in an InlineBuffer of SMALL_OUTPUT bytes
 * on the stack and append its view once at the end. CanonicalText totals its pieces' size when it
 * is built, so append_to can reserve before for_each_piece copies them.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json/string_bytes.h"
#include "memory/buffer.h"
#include "text/hex.h"
#include "text/words.h"

namespace vesk_service::json {
namespace {

// Room on the stack for a reply or a signing form's pieces, so that small outputs take no pages.
constexpr std::size_t SMALL_OUTPUT = 512;

template <class Integer>
void put_integer(Integer number, memory::Buffer& out) {
  // A 64-bit number has at most 20 digits plus a sign, so to_chars cannot run out of room and its
  // ptr is always the end to commit.
  char* const at = out.room(24);  // any 64-bit number
  out.commit(std::to_chars(at, at + 24, number).ptr);
}

// Most text needs no escape: it goes over as it stands, found so eight bytes at a time, in room
// of its own size. Only text with an escape takes room for the worst case, so that the room
// asked for never outgrows a buffer sized by a good guess.
[[gnu::hot]] void put_string(std::string_view text, memory::Buffer& out) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  // The word loop stops at the first 8-byte block holding a special byte, or when fewer than 8
  // bytes remain; the byte loop then rechecks from that point. For 13 plain bytes, one word is
  // checked, then bytes 8 to 12.
  while (size - i >= 8 && string_bytes::special_bytes_in(text::words::load(data + i)) == 0) {
    i += 8;
  }
  for (; i < size; ++i) {
    if (string_bytes::is_special(static_cast<unsigned char>(data[i]))) {
      out.commit(write_string(text, out.room(2 + 6 * size)));
      return;
    }
  }
  char* at = out.room(size + 2);
  *at++ = '"';
  // An empty view may carry a null data pointer, which memcpy must not receive even with size 0.
  if (size > 0) std::memcpy(at, data, size);
  at += size;
  *at++ = '"';
  out.commit(at);
}

// The float's text into `buffer` (32 bytes); returns its length.
std::size_t format_float(double value, char* buffer) {
  char* out = buffer;
  if (!std::isfinite(value)) {
    std::copy_n("null", 4, out);
    return 4;
  }
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  // The sign was already written and stripped, so -0.0 gives "-0.0" and 0.0 gives "0.0".
  if (value == 0.0) {
    std::copy_n("0.0", 3, out);
    return static_cast<std::size_t>(out + 3 - buffer);
  }
  // The scientific form gives the shortest round-trip digits d[.ddd] and the exponent; the
  // layout below is ours.
  char scientific[32];
  auto [end, error] = std::to_chars(scientific, scientific + sizeof scientific, value,
                                    std::chars_format::scientific);
  (void)error;  // 32 bytes hold 17 digits, the point and a three-digit exponent
  // Shortest round-trip digits of a double never exceed 17.
  char digits[17];
  int count = 0;
  const char* cursor = scientific;
  for (; *cursor != 'e'; ++cursor) {
    if (*cursor != '.') digits[count++] = *cursor;
  }
  int exponent = 0;
  ++cursor;  // the 'e'
  const bool negative_exponent = *cursor == '-';
  ++cursor;  // its sign, always present
  (void)std::from_chars(cursor, end, exponent);
  if (negative_exponent) exponent = -exponent;

  const auto put_digits = [&out](const char* from, int how_many) {
    std::memcpy(out, from, static_cast<std::size_t>(how_many));
    out += how_many;
  };
  const auto put_zeros = [&out](int how_many) {
    std::memset(out, '0', static_cast<std::size_t>(how_many));
    out += how_many;
  };
  if (is_positional(exponent)) {
    // 0.00015 is 1.5e-04: "0." plus three zeros plus "15".
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      put_zeros(-exponent - 1);
      put_digits(digits, count);
    } else if (count <= exponent + 1) {
      put_digits(digits, count);
      put_zeros(exponent + 1 - count);
      *out++ = '.';
      *out++ = '0';
    } else {
      // 12.5 is 1.25e+01: "12", then ".", then "5".
      put_digits(digits, exponent + 1);
      *out++ = '.';
      put_digits(digits + exponent + 1, count - exponent - 1);
    }
    return static_cast<std::size_t>(out - buffer);
  }
  *out++ = digits[0];
  if (count > 1) {
    *out++ = '.';
    put_digits(digits + 1, count - 1);
  }
  *out++ = 'e';
  *out++ = negative_exponent ? '-' : '+';
  // The longest output, sign plus 17 digits, point, 'e', sign and three exponent digits, is 24
  // bytes, within the 32 allowed.
  auto [exponent_end, exponent_error] = std::to_chars(out, buffer + 32, std::abs(exponent));
  (void)exponent_error;  // three digits at most
  return static_cast<std::size_t>(exponent_end - buffer);
}

void put_float(double value, memory::Buffer& out) {
  char* const at = out.room(FLOAT_TEXT_SIZE);
  out.commit(at + format_float(value, at));
}

[[gnu::hot]] void encode(const JsonValue& value, memory::Buffer& out) {
  switch (value.kind()) {
    case JsonKind::Null:
      out.put("null");
      return;
    case JsonKind::Boolean:
      out.put(*value.as_bool() ? std::string_view("true") : std::string_view("false"));
      return;
    case JsonKind::UnsignedInteger:
      put_integer(*value.as_unsigned(), out);
      return;
    case JsonKind::NegativeInteger:
      put_integer(*value.as_negative(), out);
      return;
    case JsonKind::Float:
      put_float(*value.as_float(), out);
      return;
    case JsonKind::String:
      put_string(*value.as_string(), out);
      return;
    case JsonKind::Array: {
      out.put('[');
      // The first flag puts a comma before every element except the first; an empty array gives
      // "[]".
      bool first = true;
      const JsonArray elements = *value.as_array();
      for (const JsonValue& element : elements) {
        if (!first) out.put(',');
        first = false;
        encode(element, out);
      }
      out.put(']');
      return;
    }
    case JsonKind::Object: {
      out.put('{');
      bool first = true;
      const JsonObject members = *value.as_object();
      for (const JsonMember& member : members) {
        if (!first) out.put(',');
        first = false;
        // Keys go through the same escaping as string values; members are written in the order the
        // object holds them.
        put_string(member.key, out);
        out.put(':');
        encode(member.value, out);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

[[gnu::hot]] void encode_string(std::string_view text, memory::Buffer& out) {
  put_string(text, out);
}

void encode_string(std::string_view text, std::string& out) {
  // text.size() + 2 is the exact size of a string that needs no escape, quotes included.
  memory::InlineBuffer<SMALL_OUTPUT> output(text.size() + 2);
  put_string(text, output);
  out.append(output.view());
}

void write_float(double value, std::string& out) {
  char text[FLOAT_TEXT_SIZE];
  out.append(text, format_float(value, text));
}

char* write_float(double value, char* out) { return out + format_float(value, out); }

char* write_string(std::string_view text, char* out) {
  *out++ = '"';
  const char* const data = text.data();
  const std::size_t size = text.size();
  // run_start marks the first byte not yet copied; plain runs are copied only when an escape or
  // the end is reached.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Eight bytes at a time up to the next that needs an escape.
    while (size - i >= 8) {
      const std::uint64_t marks = string_bytes::special_bytes_in(text::words::load(data + i));
      if (marks != 0) {
        i += text::words::first(marks);
        break;
      }
      i += 8;
    }
    // If the word loop reached the end, the final run is left for the copy after the loop.
    if (i == size) break;
    const auto byte = static_cast<unsigned char>(data[i]);
    const char escape = string_bytes::ESCAPE_LETTERS[byte];
    if (escape == 0) continue;
    out = string_bytes::copy_run(out, data + run_start, i - run_start, data + size);
    *out++ = '\\';
    *out++ = escape;
    if (escape == 'u') {
      *out++ = '0';
      *out++ = '0';
      out = text::put_hex_pair(byte, out);
    }
    run_start = i + 1;
  }
  // Guarded for an empty run; out still advances by the run's length, which is 0 when the text
  // ends with an escape.
  if (size > run_start) std::memcpy(out, data + run_start, size - run_start);
  out += size - run_start;
  *out++ = '"';
  return out;
}

[[gnu::hot]] void encode_value(const JsonValue& value, memory::Buffer& out) { encode(value, out); }

[[gnu::hot]] void encode_unsigned(std::uint64_t number, memory::Buffer& out) {
  put_integer(number, out);
}

void encode_value(const JsonValue& value, std::string& out, std::size_t expected_size) {
  memory::InlineBuffer<SMALL_OUTPUT> output(expected_size);
  encode(value, output);
  out.append(output.view());
}

std::string encode_json(const JsonValue& value, std::size_t expected_size) {
  memory::InlineBuffer<SMALL_OUTPUT> output(expected_size);
  encode(value, output);
  return std::string(output.view());
}

CanonicalText::CanonicalText(std::string_view written, const Span* members, std::size_t count,
                             std::string_view received)
    : text_(written), received_(received), members_(members), count_(count) {
  // With no member list, written is itself the whole encoding.
  if (count == 0) {
    size_ = written.size();
    return;
  }
  // Braces plus count - 1 commas make 1 + count bytes of punctuation; two members of 5 and 7 bytes
  // give 3 + 12 = 15.
  size_ = 1 + count;
  for (std::size_t i = 0; i < count; ++i) size_ += members[i].end - members[i].begin;
}

void CanonicalText::append_to(std::string& out) const {
  // Reserving size_ first lets every piece be appended without the string reallocating partway.
  out.reserve(out.size() + size_);
  for_each_piece([&out](std::string_view piece) { out.append(piece); });
}

std::string CanonicalText::str() const {
  std::string out;
  append_to(out);
  return out;
}

}  // namespace vesk_service::json
