#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace vesk_service::text {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct LeadRule {
  std::size_t length;         // 0: this byte never starts a sequence
  unsigned char second_low;   // the range of the second byte, which excludes overlong forms,
  unsigned char second_high;  // surrogates and values above U+10FFFF
};

LeadRule rule_for(unsigned char lead) {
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

}  // namespace

Utf8Step decode_utf8(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  const LeadRule rule = rule_for(lead);
  if (rule.length == 0) return {0, 1, false};
  if (rule.length == 1) return {lead, 1, true};
  char32_t code_point = lead & (0x7Fu >> rule.length);
  std::size_t taken = 1;
  for (; taken < rule.length && taken < text.size(); ++taken) {
    const unsigned char next = byte(taken);
    const unsigned char low = taken == 1 ? rule.second_low : 0x80;
    const unsigned char high = taken == 1 ? rule.second_high : 0xBF;
    if (next < low || next > high) break;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  if (taken < rule.length) return {0, taken, false};
  return {code_point, taken, true};
}

Utf8Step decode_last_utf8(std::string_view text) {
  // A sequence starts at the last byte that is not a continuation byte, at most four from the end.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  Utf8Step step = decode_utf8(text.substr(start));
  if (step.valid && step.length != text.size() - start) step.valid = false;
  return step;
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is ASCII: test eight bytes at a time.
    if (text.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & HIGH_BITS) == 0) {
        i += 8;
        continue;
      }
    }
    const Utf8Step step = decode_utf8(text.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

void append_utf8(char32_t code_point, std::string& out) {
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

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = decode_utf8(bytes);
    if (step.valid) {
      text.append(bytes.substr(0, step.length));
    } else {
      text.append(REPLACEMENT);
    }
    bytes.remove_prefix(step.length);
  }
  return text;
}

}  // namespace vesk_service::text
