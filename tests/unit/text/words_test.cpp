#include "text/words.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "text/escape.h"

namespace vesk_service::text {
namespace {

struct Class {
  const char* name;
  std::function<std::uint64_t(std::uint64_t)> marks;
  std::function<bool(unsigned char)> holds;  // the rule, byte by byte
};

const Class CLASSES[] = {
    {"below 0x20", [](std::uint64_t w) { return words::below(w, 0x20); },
     [](unsigned char b) { return b < 0x20; }},
    {"equal quote", [](std::uint64_t w) { return words::equal(w, '"'); },
     [](unsigned char b) { return b == '"'; }},
    {"equal backslash", [](std::uint64_t w) { return words::equal(w, '\\'); },
     [](unsigned char b) { return b == '\\'; }},
    {"equal 0x00", [](std::uint64_t w) { return words::equal(w, 0); },
     [](unsigned char b) { return b == 0; }},
    {"non-ASCII", [](std::uint64_t w) { return words::non_ascii(w); },
     [](unsigned char b) { return b >= 0x80; }},
    {"not printable", [](std::uint64_t w) { return words::not_printable(w); },
     [](unsigned char b) { return b < 0x20 || b > 0x7E; }},
};

// Whether a word has a byte of the class, and the first one, against the rule byte by byte:
// every byte value at every place, over backgrounds whose bytes sit at the edges of the classes
// (a borrow or a carry from them must not be taken for a mark below the first), with a second
// byte of any value after it.
TEST(Words, FirstMarkedByteIsTheFirstOfTheClass) {
  const unsigned char backgrounds[] = {'a', ' ', 0x1F, 0x7F, 0x80, 0xFF, 0x00};
  for (const Class& c : CLASSES) {
    SCOPED_TRACE(c.name);
    for (const unsigned char background : backgrounds) {
      for (int value = 0; value < 256; ++value) {
        for (std::size_t place = 0; place < 8; ++place) {
          for (const int after : {-1, 0x00, int{'"'}, int{'\\'}, 0xFF}) {
            unsigned char bytes[8];
            for (unsigned char& byte : bytes) byte = background;
            bytes[place] = static_cast<unsigned char>(value);
            if (after >= 0 && place + 1 < 8) bytes[place + 1] = static_cast<unsigned char>(after);
            std::size_t expected = 8;
            for (std::size_t i = 0; i < 8 && expected == 8; ++i) {
              if (c.holds(bytes[i])) expected = i;
            }
            const std::uint64_t marks = c.marks(words::load(reinterpret_cast<char*>(bytes)));
            ASSERT_EQ(marks != 0, expected < 8)
                << "background " << int{background} << ", " << value << " at " << place;
            if (marks != 0) {
              ASSERT_EQ(words::first(marks), expected)
                  << "background " << int{background} << ", " << value << " at " << place;
            }
          }
        }
      }
    }
  }
}

// The eight-at-a-time prefix against the byte-by-byte rule: every length to 64, across the
// word boundaries, with a byte of every value at every place, and all printable.
TEST(Words, PrintablePrefixStopsAtTheFirstOtherByte) {
  const auto printable_by_bytes = [](const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x7E) {
      ++i;
    }
    return i;
  };
  for (std::size_t length = 0; length <= 64; ++length) {
    std::string text(length, 'x');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(0x20 + (i * 7) % 0x5F);
    ASSERT_EQ(printable_prefix(text), length);
    for (std::size_t place = 0; place < length; ++place) {
      const char kept = text[place];
      for (int value = 0; value < 256; ++value) {
        text[place] = static_cast<char>(value);
        ASSERT_EQ(printable_prefix(text), printable_by_bytes(text))
            << "length " << length << ", " << value << " at " << place;
      }
      text[place] = kept;
    }
  }
}

}  // namespace
}  // namespace vesk_service::text
