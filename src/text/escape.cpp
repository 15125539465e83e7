#include "text/escape.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "text/utf8.h"

namespace vesk_service::text {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// True when every byte is printable ASCII or a line feed, so that nothing needs escaping.
bool is_plain(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\n') || byte >= 0x7F) return false;
  }
  return true;
}

}  // namespace

bool is_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

void append_code_point_escape(char32_t code_point, std::string& out) {
  char digits[8];
  auto [end, error] =
      std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(code_point), 16);
  (void)error;  // eight hex digits hold any 32-bit number
  out.append("\\u{");
  out.append(digits, end);
  out.push_back('}');
}

void append_byte_escapes(std::string_view bytes, std::string& out) {
  for (const char raw : bytes) {
    const auto byte = static_cast<unsigned char>(raw);
    out.append("\\x");
    out.push_back(HEX_DIGITS[byte >> 4]);
    out.push_back(HEX_DIGITS[byte & 0x0F]);
  }
}

void append_without_controls(std::string_view text, std::string& out) {
  if (is_plain(text)) {
    out.append(text);
    return;
  }
  while (!text.empty()) {
    const Utf8Step step = decode_utf8(text);
    if (!step.valid) {
      append_byte_escapes(text.substr(0, step.length), out);
    } else if (step.code_point != '\n' && is_control(step.code_point)) {
      append_code_point_escape(step.code_point, out);
    } else {
      out.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
}

void append_with_indented_lines(std::string_view text, std::string_view indent, std::string& out) {
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos; feed = text.find('\n')) {
    append_without_controls(text.substr(0, feed), out);
    out.push_back('\n');
    out.append(indent);
    text.remove_prefix(feed + 1);
  }
  append_without_controls(text, out);
}

std::string_view cut_to(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back off over continuation bytes, so that a character is never split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void append_cut_marker(std::string_view text, std::string_view shown, std::string& out) {
  if (shown.size() == text.size()) return;
  out.append("...(").append(std::to_string(text.size() - shown.size())).append(" more bytes)");
}

}  // namespace vesk_service::text
