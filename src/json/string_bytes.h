// The bytes that a JSON string cannot hold as they stand: the double quote, the backslash and
// the controls 0x00-0x1F. The reader stops its string scan at them, the writer escapes them;
// both test eight bytes at a time with the same word test. Private to the json module.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "text/words.h"

namespace vesk_service::json::string_bytes {

// For each byte: 0 when a string holds it as it stands, otherwise the letter that follows the
// backslash when the writer escapes it ('u' for a control with no letter of its own).
constexpr std::array<char, 256> make_escape_letters() {
  std::array<char, 256> letters{};
  for (int byte = 0; byte < 0x20; ++byte) letters[static_cast<std::size_t>(byte)] = 'u';
  letters['\b'] = 'b';
  letters['\t'] = 't';
  letters['\n'] = 'n';
  letters['\f'] = 'f';
  letters['\r'] = 'r';
  letters['"'] = '"';
  letters['\\'] = '\\';
  return letters;
}

inline constexpr std::array<char, 256> ESCAPE_LETTERS = make_escape_letters();

inline bool is_special(unsigned char byte) { return ESCAPE_LETTERS[byte] != 0; }

// The special bytes of a word (see text/words.h: only the first mark is exact); with `NonAscii`,
// every byte of a multi-byte sequence too.
template <bool NonAscii = false>
inline std::uint64_t special_bytes_in(std::uint64_t word) {
  namespace words = text::words;
  std::uint64_t marks =
      words::below(word, 0x20) | words::equal(word, '"') | words::equal(word, '\\');
  if constexpr (NonAscii) marks |= words::non_ascii(word);
  return marks;
}

// Copies the run of `size` bytes at `from` to `out`, where the text ends at `end`; returns the
// end of the copy. Runs between escapes are mostly short: where both sides have room for it, a
// fixed sixteen-byte copy beats a call. The caller's output has room for sixteen bytes wherever
// the text has them left.
inline char* copy_run(char* out, const char* from, std::size_t size, const char* end) {
  if (size <= 16 && end - from >= 16) {
    std::memcpy(out, from, 16);
  } else if (size > 0) {
    std::memcpy(out, from, size);
  }
  return out + size;
}

}  // namespace vesk_service::json::string_bytes
