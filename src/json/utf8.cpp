/*
 * Decodes, checks and encodes UTF-8 text. decode_utf8() reads one sequence from its lead byte and
 * refuses overlong forms, surrogates and values above U+10FFFF; is_valid_utf8() steps through text
 * with it, jumping eight ASCII bytes at a time; append_utf8() writes the reverse form.
 */
#include "json/utf8.h"

#include <cstring>

namespace vesk_service::json {

std::size_t decode_utf8(std::string_view text, std::uint32_t& code_point) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above only values
  // past U+10FFFF, so they fall to the refusal below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
    code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
    code_point = lead & 0x07u;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off at the end of text never
  // reads past it.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  // The minimum catches overlong forms: E0 80 80 builds 0, below 0x800, and is refused; F4 90 80
  // 80 builds 0x110000, above the limit.
  if (code_point < minimum || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is ASCII: test eight bytes at a time.
    if (text.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      // No high bit in the word means eight ASCII bytes; otherwise one sequence is decoded at i,
      // and the word test resumes after it.
      if ((word & HIGH_BITS) == 0) {
        i += 8;
        continue;
      }
    }
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text.substr(i), code_point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace vesk_service::json
