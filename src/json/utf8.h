// UTF-8 helpers shared by the reader and the value descriptions. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk_service::json {

// Length of the well-formed sequence that starts text (1 to 4), with its code point in
// code_point; 0 when text is empty or does not start with one (overlong forms, surrogates and
// values above U+10FFFF are not well-formed).
std::size_t decode_utf8(std::string_view text, std::uint32_t& code_point);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point below 0x110000 that is not a surrogate.
void append_utf8(std::uint32_t code_point, std::string& out);

}  // namespace vesk_service::json
