// Byte classes tested eight bytes at a time in a 64-bit word, with portable integer arithmetic
// that compilers may widen further on their own. Each test marks the high bit of every byte of
// the class; a mark above the first is not reliable (a borrow or a carry may cross into the next
// byte), so callers ask only whether a word has any mark, and where the first one is. Words are
// loaded in memory order, least significant byte first. Pure functions; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk_service::text::words {

static_assert(std::endian::native == std::endian::little,
              "the first marked byte is found from the least significant end");

inline constexpr std::uint64_t ONES = 0x0101010101010101u;
inline constexpr std::uint64_t HIGH = 0x8080808080808080u;

inline std::uint64_t load(const char* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The bytes below `limit` (at most 0x80).
constexpr std::uint64_t below(std::uint64_t word, unsigned char limit) {
  return (word - limit * ONES) & ~word & HIGH;
}

// The bytes equal to `byte`.
constexpr std::uint64_t equal(std::uint64_t word, unsigned char byte) {
  const std::uint64_t differences = word ^ (byte * ONES);
  return (differences - ONES) & ~differences & HIGH;
}

// The bytes at or above 0x80: those of multi-byte UTF-8 sequences, and bytes that are no UTF-8.
constexpr std::uint64_t non_ascii(std::uint64_t word) { return word & HIGH; }

// The bytes a log line shows as they stand are the printable ASCII ones, 0x20 to 0x7E: these
// mark every other byte, the line feed and DEL among them.
constexpr std::uint64_t not_printable(std::uint64_t word) {
  return ((word - 0x20 * ONES) | word | (word + ONES)) & HIGH;
}

// The offset of the first marked byte of a word with a mark.
inline std::size_t first(std::uint64_t marks) {
  return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

}  // namespace vesk_service::text::words
