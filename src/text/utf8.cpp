/*
 * Checks and repairs UTF-8 using the lead-byte rule from the header: decode_utf8 reads one
 * sequence from the front, decode_last_utf8 finds and checks the one ending a text, and
 * to_valid_utf8 walks a whole text with decode_utf8, copying well-formed sequences and replacing
 * each ill-formed one.
 */
#include "text/utf8.h"

namespace vesk_service::text {
namespace {

// The bytes to_valid_utf8 writes in place of each ill-formed sequence.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

Utf8Step decode_utf8(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  const Utf8Lead rule = utf8_lead(lead);
  // A byte that never leads a sequence (a stray continuation byte, or 0xC0, 0xC1, 0xF5 and above)
  // is one invalid byte on its own.
  if (rule.length == 0) return {0, 1, false};
  if (rule.length == 1) return {lead, 1, true};
  // Keeps only the payload bits of the lead: for a length of 2 the mask is 0x7F >> 2 = 0x1F, for 3
  // it is 0x0F, for 4 it is 0x07.
  char32_t code_point = lead & (0x7Fu >> rule.length);
  std::size_t taken = 1;
  for (; taken < rule.length && taken < text.size(); ++taken) {
    const unsigned char next = byte(taken);
    // Only the second byte gets the lead's narrowed range; the later bytes need only be
    // continuation bytes.
    const unsigned char low = taken == 1 ? rule.second_low : 0x80;
    const unsigned char high = taken == 1 ? rule.second_high : 0xBF;
    if (next < low || next > high) break;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  // A truncated or broken sequence reports the bytes that fit so far: "\xE2\x82" then 'A' gives
  // length 2, invalid, so one replacement covers both bytes.
  if (taken < rule.length) return {0, taken, false};
  return {code_point, taken, true};
}

Utf8Step decode_last_utf8(std::string_view text) {
  // A sequence starts at the last byte that is not a continuation byte, at most four from the end.
  std::size_t start = text.size() - 1;
  // Looks back at most three bytes, so the sequence start lies within the last four.
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  Utf8Step step = decode_utf8(text.substr(start));
  // Trailing continuation bytes make it invalid: for "A\x80" the scan stops on 'A', which decodes
  // to length 1, not 2.
  if (step.valid && step.length != text.size() - start) step.valid = false;
  return step;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  // A lower bound only: each replaced byte can grow to three.
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = decode_utf8(bytes);
    if (step.valid) {
      text.append(bytes.substr(0, step.length));
    } else {
      text.append(REPLACEMENT);
    }
    // The step length is at least 1, so the loop always advances.
    bytes.remove_prefix(step.length);
  }
  return text;
}

}  // namespace vesk_service::text
