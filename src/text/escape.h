// How text that may hold any bytes is shown in a log line or an error text: control characters
// escaped so they cannot act on a terminal or forge a record, bytes that are not UTF-8 shown as
// such, and text quoted from a request cut to a bounded length. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk_service::text {

// How much of a text quoted from a request an error text shows.
inline constexpr std::size_t QUOTE_LIMIT = 256;

// C0 controls, DEL and C1 controls: characters a terminal acts on rather than shows.
bool is_control(char32_t code_point);

// "\u{1b}": the code point in lower-case hexadecimal between braces.
void append_code_point_escape(char32_t code_point, std::string& out);

// "\xHH" for each byte.
void append_byte_escapes(std::string_view bytes, std::string& out);

// How many bytes `text` begins with that are printable ASCII (0x20 to 0x7E), which a log line
// shows as they stand; read eight at a time.
std::size_t printable_prefix(std::string_view text);

// `text` with every control character except the line feed written as \u{..} and every byte
// that is not UTF-8 as \xHH; text without such bytes is appended unchanged.
void append_without_controls(std::string_view text, std::string& out);

// append_without_controls(), with `indent` after each line feed: what follows continues on an
// indented line, so that nothing in `text` can pass for a line of its own.
void append_with_indented_lines(std::string_view text, std::string_view indent, std::string& out);

// The first `limit` bytes of `text` (fewer, to end on a whole UTF-8 sequence), followed by
// "...(N more bytes)" when anything was left out.
std::string_view cut_to(std::string_view text, std::size_t limit);
void append_cut_marker(std::string_view text, std::string_view shown, std::string& out);

}  // namespace vesk_service::text
