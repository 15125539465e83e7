// The one UTF-8 decoder: the JSON reader validates with it, captured command output is repaired
// with it, controller addresses are trimmed with it. Depends on nothing of ours. Pure functions;
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk_service::text {

// The outcome of decoding at the start of a text.
struct Utf8Step {
  char32_t code_point = 0;  // meaningful only when valid
  // A well-formed sequence: its length (1 to 4). Otherwise the length of the longest prefix
  // that could still have begun one (at least 1), which is what one replacement stands for.
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the sequence that starts `text`, which must not be empty. Overlong forms, surrogates
// and values above U+10FFFF are not well-formed.
Utf8Step decode_utf8(std::string_view text);

// Decodes the sequence that ends `text`, which must not be empty: valid only when a well-formed
// sequence ends exactly at its last byte.
Utf8Step decode_last_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point below 0x110000 that is not a surrogate.
void append_utf8(char32_t code_point, std::string& out);

// The bytes as UTF-8 text, each ill-formed sequence replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vesk_service::text
