// Lower-case hexadecimal, high nibble first: the one table of digit pairs that every byte shown
// in hexadecimal is written with (digests, \xHH and \u00XX escapes). Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk_service::text {

inline constexpr std::array<char, 512> make_hex_pairs() {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    pairs[2 * byte] = DIGITS[byte >> 4];
    pairs[2 * byte + 1] = DIGITS[byte & 0x0F];
  }
  return pairs;
}

inline constexpr std::array<char, 512> HEX_PAIRS = make_hex_pairs();

// Writes the two digits of `byte` at `out`; returns the end.
inline char* put_hex_pair(std::uint8_t byte, char* out) {
  std::memcpy(out, &HEX_PAIRS[2 * std::size_t{byte}], 2);
  return out + 2;
}

}  // namespace vesk_service::text
