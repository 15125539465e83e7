// The lexical rules of the cursor: strings with their escapes and numbers with their
// conversion. The grammar is walked in walk.h, from the primitives in cursor.cpp.
#include <algorithm>
#include <cstring>
#include <limits>

#include "json/cursor.h"
#include "json/number.h"
#include "json/string_bytes.h"
#include "text/utf8.h"
#include "text/words.h"

namespace vesk_service::json {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// The character that a one-letter escape stands for; 0 for a letter that is no escape.
char unescape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// s × 10 + digit stays at or below the largest unsigned 64-bit value.
bool fits_another_digit(std::uint64_t significand, int digit) {
  return significand < U64_MAX / 10 ||
         (significand == U64_MAX / 10 && static_cast<std::uint64_t>(digit) <= U64_MAX % 10);
}

}  // namespace

bool Cursor::read_hex_escape(std::uint32_t& value) {
  if (body_.size() - offset_ < 4) {
    offset_ = body_.size();
    return fail(SyntaxError::EofWhileParsingString);
  }
  // All four characters are consumed before any is judged, so the error lies past them.
  bool valid = true;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(body_[offset_++]);
    valid = valid && digit >= 0;
    value = (value << 4) | static_cast<std::uint32_t>(digit & 0x0F);
  }
  return valid || fail(SyntaxError::InvalidEscape);
}

bool Cursor::scan_escape(char*& out) {
  if (offset_ == body_.size()) return fail(SyntaxError::EofWhileParsingString);
  const char letter = body_[offset_++];
  if (letter != 'u') {
    const char plain = unescape(letter);
    if (plain == 0) return fail(SyntaxError::InvalidEscape);
    *out++ = plain;
    return true;
  }
  std::uint32_t value = 0;
  if (!read_hex_escape(value)) return false;
  if (value >= 0xDC00 && value <= 0xDFFF) return fail(SyntaxError::LoneLeadingSurrogate);
  if (value >= 0xD800 && value <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (offset_ == body_.size()) return fail(SyntaxError::EofWhileParsingString);
      if (body_[offset_++] != expected) return fail(SyntaxError::UnexpectedEndOfHexEscape);
    }
    std::uint32_t low = 0;
    if (!read_hex_escape(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(SyntaxError::LoneLeadingSurrogate);
    value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
  }
  out = text::encode_utf8(value, out);
  return true;
}

// Skipping checks the escape's syntax only: surrogates are not paired.
bool Cursor::skip_escape() {
  if (offset_ == body_.size()) return fail(SyntaxError::EofWhileParsingString);
  const char letter = body_[offset_++];
  if (letter != 'u') return unescape(letter) != 0 || fail(SyntaxError::InvalidEscape);
  std::uint32_t value = 0;
  return read_hex_escape(value);
}

// One pass: runs of plain bytes are passed over a word at a time, a multi-byte sequence is
// checked where it stands, and from the first escape on the content is decoded into the cursor's
// text pages. A string that is not UTF-8 is refused only at its end, after any other fault in it.
// The bytes before `plain_to` are already known to be plain ASCII: the scan starts after them.
template <Cursor::StringMode Mode>
[[gnu::noinline]] bool Cursor::scan_string(std::string_view* out, std::size_t plain_to) {
  constexpr bool DECODE = Mode == StringMode::Decode;
  const char* const data = body_.data();
  const std::size_t size = body_.size();
  const std::size_t start = offset_;
  std::size_t run_start = offset_;
  std::size_t i = plain_to;
  char* decoded = nullptr;  // the start of the decoded content, once there is an escape
  char* cursor = nullptr;
  bool valid_utf8 = true;
  for (;;) {
    // Eight bytes at a time up to the first that ends the run; the rest of a short text byte by
    // byte.
    while (size - i >= 8) {
      const std::uint64_t stops =
          string_bytes::special_bytes_in<DECODE>(text::words::load(data + i));
      if (stops != 0) {
        i += text::words::first(stops);
        break;
      }
      i += 8;
    }
    if (i == size) {
      offset_ = size;
      return fail(SyntaxError::EofWhileParsingString);
    }
    const auto byte = static_cast<unsigned char>(data[i]);
    if (!string_bytes::is_special(byte)) {
      if (DECODE && byte >= 0x80) {
        const std::size_t length = text::utf8_sequence_length(data + i, size - i);
        valid_utf8 = valid_utf8 && length != 0;
        i += length != 0 ? length : 1;
      } else {
        ++i;
      }
      continue;
    }
    offset_ = i + 1;
    if (byte == '"') break;
    if (byte != '\\') return fail(SyntaxError::ControlCharacterInString);
    if constexpr (DECODE) {
      if (decoded == nullptr) {
        // Decoded text is never longer than the text it comes from: room for the whole body
        // (and a run copy's slack) is room for every string in it, so the buffer never moves
        // what it holds.
        if (!decoded_) decoded_.emplace();
        decoded = decoded_->room(size + 16 - decoded_->size());
        cursor = decoded;
      }
      cursor = string_bytes::copy_run(cursor, data + run_start, i - run_start, data + size);
      if (!scan_escape(cursor)) return false;
    } else {
      if (!skip_escape()) return false;
    }
    i = offset_;
    run_start = i;
  }
  if constexpr (DECODE) {
    if (!valid_utf8) return fail(SyntaxError::InvalidUnicodeCodePoint);
    if (decoded != nullptr) {
      std::memcpy(cursor, data + run_start, i - run_start);
      cursor += i - run_start;
      *out = std::string_view(decoded, static_cast<std::size_t>(cursor - decoded));
      decoded_->commit(cursor);
    } else {
      *out = body_.substr(start, i - start);
    }
  }
  return true;
}

// Most strings are plain: when the first byte that ends a plain run is the closing quote, the
// string is a view of the body, found eight bytes at a time with nothing else to keep. Anything
// else (an escape, a control byte, a multi-byte sequence, the last bytes of the body) takes the
// whole scan, from the first word that was not plain.
[[gnu::hot]] bool Cursor::read_string(std::string_view& out) {
  const char* const data = body_.data();
  const std::size_t size = body_.size();
  const std::size_t start = offset_;
  std::size_t i = start;
  std::uint64_t stops = 0;
  for (; size - i >= 8; i += 8) {
    stops = string_bytes::special_bytes_in<true>(text::words::load(data + i));
    if (stops != 0) break;
  }
  std::size_t end = i + text::words::first(stops);
  if (stops == 0 && i < size && i > start) {
    // The body's last word once more, when a whole word of the string came before it: its bytes
    // before `i` are then the string's, and plain, so its first mark is the first past them.
    stops = string_bytes::special_bytes_in<true>(text::words::load(data + size - 8));
    end = size - 8 + text::words::first(stops);
  }
  if (stops == 0 || data[end] != '"') return scan_string<StringMode::Decode>(&out, i);
  out = std::string_view(data + start, end - start);
  offset_ = end + 1;
  return true;
}

bool Cursor::skip_string() { return scan_string<StringMode::Skip>(nullptr, offset_); }

// The integer digits go into a 64-bit significand while they fit; every digit after that adds
// one to the decimal exponent.
bool Cursor::scan_integer_part(NumberParts& parts) {
  if (offset_ == body_.size()) return fail(SyntaxError::EofWhileParsingValue);
  const char lead = body_[offset_++];
  if (lead == '0') {
    if (is_digit(next_byte())) return fail_past_peek(SyntaxError::InvalidNumber);
    return true;
  }
  if (lead < '1' || lead > '9') return fail(SyntaxError::InvalidNumber);
  // Nineteen digits always fit in 64 bits: those need no check.
  const char* const data = body_.data();
  const std::size_t unchecked_end = std::min(body_.size(), offset_ + 18);
  std::uint64_t significand = static_cast<std::uint64_t>(lead - '0');
  std::size_t i = offset_;
  while (i < unchecked_end && is_digit(data[i])) {
    significand = significand * 10 + static_cast<std::uint64_t>(data[i] - '0');
    ++i;
  }
  offset_ = i;
  parts.significand = significand;
  for (int byte = next_byte(); is_digit(byte); byte = next_byte()) {
    ++offset_;
    if (!parts.is_float && fits_another_digit(parts.significand, byte - '0')) {
      parts.significand = parts.significand * 10 + static_cast<std::uint64_t>(byte - '0');
    } else {
      parts.is_float = true;
      ++parts.exponent;
    }
  }
  return true;
}

// After the full stop: the digits join the significand while it has room, each taking one from
// the exponent; the rest are dropped.
bool Cursor::scan_fraction(NumberParts& parts) {
  parts.is_float = true;
  const char* const data = body_.data();
  const std::size_t size = body_.size();
  const std::size_t first = offset_ + 1;
  std::size_t i = first;
  std::uint64_t significand = parts.significand;
  std::int64_t exponent = parts.exponent;
  for (; i < size && is_digit(data[i]); ++i) {
    const int digit = data[i] - '0';
    if (!fits_another_digit(significand, digit)) break;
    significand = significand * 10 + static_cast<std::uint64_t>(digit);
    --exponent;
  }
  // Digits beyond the significand's room are dropped.
  while (i < size && is_digit(data[i])) ++i;
  parts.significand = significand;
  parts.exponent = exponent;
  offset_ = i;
  if (i > first) return true;
  return fail_past_peek(offset_ == body_.size() ? SyntaxError::EofWhileParsingValue
                                                : SyntaxError::InvalidNumber);
}

// After the 'e' or 'E': the written exponent, added to the one the digits left. One beyond the
// 32-bit range makes a nonzero significand out of range when it is positive (only when
// converting), and the whole number zero otherwise.
template <Cursor::NumberMode Mode>
bool Cursor::scan_exponent(NumberParts& parts) {
  ++offset_;
  parts.is_float = true;
  const bool negative_exponent = next_byte() == '-';
  if (next_byte() == '+' || next_byte() == '-') ++offset_;
  if (offset_ == body_.size()) return fail(SyntaxError::EofWhileParsingValue);
  const char first_digit = body_[offset_++];
  if (!is_digit(first_digit)) return fail(SyntaxError::InvalidNumber);
  std::int32_t written = first_digit - '0';
  for (int byte = next_byte(); is_digit(byte); byte = next_byte()) {
    ++offset_;
    if (parts.zero) continue;
    const int digit = byte - '0';
    if (written > I32_MAX / 10 || (written == I32_MAX / 10 && digit > I32_MAX % 10)) {
      if constexpr (Mode == NumberMode::Convert) {
        if (parts.significand != 0 && !negative_exponent) {
          return fail(SyntaxError::NumberOutOfRange);
        }
      }
      parts.zero = true;
      continue;
    }
    written = written * 10 + digit;
  }
  if (!parts.zero) parts.exponent += negative_exponent ? -written : written;
  return true;
}

template <Cursor::NumberMode Mode>
bool Cursor::scan_number(JsonValue* out) {
  NumberParts parts;
  parts.negative = next_byte() == '-';
  if (parts.negative) ++offset_;
  if (!scan_integer_part(parts)) return false;
  if (next_byte() == '.' && !scan_fraction(parts)) return false;
  if ((next_byte() == 'e' || next_byte() == 'E') && !scan_exponent<Mode>(parts)) return false;
  if constexpr (Mode == NumberMode::Skip) {
    return true;
  } else {
    if (parts.zero) {
      // Such a tiny (or zero) magnitude is zero whatever the digits were.
      *out = JsonValue(parts.negative ? -0.0 : 0.0);
      return true;
    }
    return convert_number(parts, *out);
  }
}

[[gnu::hot]] bool Cursor::convert_number(const NumberParts& parts, JsonValue& out) {
  if (!parts.is_float) {
    if (!parts.negative) {
      out = JsonValue(parts.significand);
    } else if (parts.significand == 0 || parts.significand > (std::uint64_t{1} << 63)) {
      // -0 and integers below the signed range are kept as floats.
      out = JsonValue(-static_cast<double>(parts.significand));
    } else {
      out = JsonValue(static_cast<std::int64_t>(0 - parts.significand));
    }
    return true;
  }
  // The exponent saturates at the 32-bit range; the table and the loop give the same result
  // for any exponent beyond it.
  const auto saturated =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(parts.exponent, I32_MIN, I32_MAX));
  double magnitude = 0.0;
  if (!float_from_parts(parts.significand, saturated, magnitude)) {
    return fail(SyntaxError::NumberOutOfRange);
  }
  out = JsonValue(parts.negative ? -magnitude : magnitude);
  return true;
}

// The common shape, -?(0|[1-9]d*)(.d+)?([eE][+-]?d{1,4})? with at most 19 digits before the
// exponent, in one tight pass: all its digits fit the significand, so the parts are those the
// general path finds. Anything else, every refusal among it, goes the general way.
[[gnu::hot]] bool Cursor::scan_common_number(CommonNumber& number) const {
  const char* const begin = body_.data() + offset_;
  const char* const limit = body_.data() + body_.size();
  const char* p = begin;
  NumberParts& parts = number.parts;
  if (p < limit && *p == '-') {
    parts.negative = true;
    ++p;
  }
  if (p == limit) return false;
  // Digits are taken without a check each; more than 19 wrap the significand around, and are
  // then refused as a whole, to the general path.
  std::ptrdiff_t digits = 0;
  std::uint64_t significand = 0;
  const bool integer_zero = *p == '0';
  if (integer_zero) {
    ++p;
    if (p < limit && is_digit(*p)) return false;
  } else {
    if (!is_digit(*p)) return false;
    const char* const first = p;
    for (; p < limit && is_digit(*p); ++p) {
      significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    digits = p - first;
    number.leading_exponent = static_cast<int>(digits) - 1;
  }
  std::int64_t exponent = 0;
  if (p < limit && *p == '.') {
    ++p;
    parts.is_float = true;
    const char* const first = p;
    for (; p < limit && is_digit(*p); ++p) {
      significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (p == first) return false;
    digits += p - first;
    exponent = first - p;
    number.fraction_trailing_zero = p[-1] == '0';
    if (integer_zero) {
      const char* zero = first;
      while (zero < p && *zero == '0') ++zero;
      number.leading_exponent = -static_cast<int>(zero - first) - 1;
    }
  }
  if (digits > 19) return false;
  if (p < limit && (*p == 'e' || *p == 'E')) {
    ++p;
    parts.is_float = true;
    number.exponent_part = true;
    const bool negative_exponent = p < limit && *p == '-';
    if (p < limit && (*p == '+' || *p == '-')) ++p;
    const char* const first = p;
    std::int64_t written = 0;
    for (; p < limit && is_digit(*p); ++p) {
      if (p - first == 4) return false;
      written = written * 10 + (*p - '0');
    }
    if (p == first) return false;
    exponent += negative_exponent ? -written : written;
  }
  parts.significand = significand;
  parts.exponent = exponent;
  number.digits = static_cast<int>(digits);
  number.end = offset_ + static_cast<std::size_t>(p - begin);
  return true;
}

[[gnu::hot]] bool Cursor::read_number(JsonValue& out) {
  CommonNumber number;
  if (!scan_common_number(number)) return scan_number<NumberMode::Convert>(&out);
  offset_ = number.end;
  return convert_number(number.parts, out);
}

bool Cursor::skip_number() { return scan_number<NumberMode::Skip>(nullptr); }

}  // namespace vesk_service::json
