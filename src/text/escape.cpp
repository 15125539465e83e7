#include "text/escape.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "text/hex.h"
#include "text/utf8.h"
#include "text/words.h"

namespace vesk_service::text {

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
    char escape[4] = {'\\', 'x'};
    put_hex_pair(byte, escape + 2);
    out.append(escape, sizeof escape);
  }
}

[[gnu::hot]]  // Whole words, then the last word once more where the text does not end on one (its
              // bytes
              // before `i` are known to be printable, so its first mark is the first in the text).
std::size_t
printable_prefix(std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (; size - i >= 8; i += 8) {
    const std::uint64_t marks = words::not_printable(words::load(data + i));
    if (marks != 0) return i + words::first(marks);
  }
  if (i == size) return size;
  if (size >= 8) {
    const std::uint64_t marks = words::not_printable(words::load(data + size - 8));
    return marks != 0 ? size - 8 + words::first(marks) : size;
  }
  while (i < size && static_cast<unsigned char>(data[i]) - 0x20u < 0x5Fu) ++i;
  return i;
}

// Runs of printable bytes go over whole; each other character is looked at on its own.
void append_without_controls(std::string_view text, std::string& out) {
  while (!text.empty()) {
    const std::size_t printable = printable_prefix(text);
    out.append(text.substr(0, printable));
    text.remove_prefix(printable);
    if (text.empty()) return;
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
