// UTF-8: the one rule for what is well formed and the one encoder. The rule is inline because
// the JSON string scan applies it to every multi-byte sequence it passes; the decoders below
// serve the error texts, repair captured command output and trim controller addresses.
// Depends on nothing of ours. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk_service::text {

// What a lead byte allows: how long its sequence is (0: it never starts one) and the range of
// the second byte, which is what excludes overlong forms, surrogates and values above U+10FFFF.
struct Utf8Lead {
  unsigned length;
  unsigned char second_low;
  unsigned char second_high;
};

inline Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// The length of the well-formed sequence that starts at `text` (`left` bytes, at least one), or
// 0 when none does.
inline std::size_t utf8_sequence_length(const char* text, std::size_t left) {
  const auto at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const Utf8Lead lead = utf8_lead(at(0));
  if (lead.length == 0 || left < lead.length) return 0;
  if (lead.length == 1) return 1;
  if (at(1) < lead.second_low || at(1) > lead.second_high) return 0;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return lead.length;
}

// Writes the UTF-8 form of a code point below 0x110000 that is not a surrogate; returns the end.
inline char* encode_utf8(char32_t code_point, char* out) {
  if (code_point < 0x80) {
    *out++ = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code_point >> 6));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code_point >> 12));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code_point >> 18));
    *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// The outcome of decoding at the start of a text.
struct Utf8Step {
  char32_t code_point = 0;  // meaningful only when valid
  // A well-formed sequence: its length (1 to 4). Otherwise the length of the longest prefix
  // that could still have begun one (at least 1), which is what one replacement stands for.
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the sequence that starts `text`, which must not be empty.
Utf8Step decode_utf8(std::string_view text);

// Decodes the sequence that ends `text`, which must not be empty: valid only when a well-formed
// sequence ends exactly at its last byte.
Utf8Step decode_last_utf8(std::string_view text);

// The bytes as UTF-8 text, each ill-formed sequence replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vesk_service::text
