// The canonical JSON writer: compact, object members in ascending key order, one fixed way of
// writing every string and number. Its output is signed and compared byte for byte, so nothing
// here may vary. Pure functions over their arguments; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "memory/buffer.h"

namespace vesk_service::json {

// Room for one reply or signing form, so that small outputs are built without reallocating.
inline constexpr std::size_t INITIAL_OUTPUT_CAPACITY = 128;

// Appends the encoding of value to out.
void encode_value(const JsonValue& value, memory::Buffer& out);
// The same for an unsigned integer, without making it a value first.
void encode_unsigned(std::uint64_t number, memory::Buffer& out);
// The same into a string, through a buffer that expects `expected_size` bytes (the length of the
// text a value was read from is a good estimate); the room grows as needed.
void encode_value(const JsonValue& value, std::string& out,
                  std::size_t expected_size = INITIAL_OUTPUT_CAPACITY);

// Receives an encoding in pieces, in order: for outputs that are only passed on (the MAC of a
// signing form), so that a large encoding is not copied to be whole.
using PieceConsumer = std::function<void(std::string_view piece)>;
// Below this size a piece is gathered with its neighbours rather than handed over alone.
inline constexpr std::size_t PIECE_SIZE = std::size_t{64} * 1024;

// A canonical encoding as the reader leaves it: one text, or, for an outermost object whose
// members came out of key order, that object's text as written and its members' places in key
// order, so that a large object is put in order while it is passed on instead of being copied
// to be sorted. It also keeps the text it was read from. Borrows what it is made from.
class CanonicalText {
 public:
  struct Span {
    std::uint32_t begin;
    std::uint32_t end;
  };

  CanonicalText() = default;
  // A text that is its own canonical encoding, and the text it was read from.
  CanonicalText(std::string_view text)  // NOLINT: a text
      : text_(text), received_(text), size_(text.size()) {}
  CanonicalText(const char* text) : CanonicalText(std::string_view(text)) {}  // NOLINT: a text
  // A temporary string would be gone before the encoding that borrows it.
  CanonicalText(std::string&& text) = delete;
  // `written` is the canonical text, or an object's text, "{" and "}" included, whose members
  // to write are `members` (at least one), in order, when count is not 0; `received` is the text
  // it was read from.
  CanonicalText(std::string_view written, const Span* members, std::size_t count,
                std::string_view received);

  // The text it was read from, as received.
  std::string_view received() const { return received_; }
  std::size_t size() const { return size_; }
  // Hands the encoding over in order: in one piece when it is one text.
  template <class Consume>
  void for_each_piece(Consume&& consume) const {
    if (count_ == 0) {
      consume(text_);
      return;
    }
    consume(std::string_view("{"));
    for (std::size_t i = 0; i < count_; ++i) {
      if (i > 0) consume(std::string_view(","));
      consume(text_.substr(members_[i].begin, members_[i].end - members_[i].begin));
    }
    consume(std::string_view("}"));
  }
  void append_to(std::string& out) const;
  std::string str() const;

  friend bool operator==(const CanonicalText& left, std::string_view right) {
    return left.str() == right;
  }

 private:
  std::string_view text_;
  std::string_view received_;
  const Span* members_ = nullptr;
  std::size_t count_ = 0;
  std::size_t size_ = 0;
};

// Appends text as a JSON string: only the double quote, the backslash and the bytes 0x00-0x1F
// are escaped; every other byte, UTF-8 or not, is copied as it stands.
void encode_string(std::string_view text, memory::Buffer& out);
void encode_string(std::string_view text, std::string& out);

// Writes text as encode_string() does into `out`, which has room for 2 + 6 × text.size() bytes;
// returns the end. For the reader's canonical encoding, which writes into memory of its own.
char* write_string(std::string_view text, char* out);

// The decimal exponents of a float's first significant digit that are written positionally,
// from 0.00001 up to 1000000000000000.0; any other is written d.ddde+X or d.ddde-X.
inline constexpr int LOWEST_POSITIONAL_EXPONENT = -5;
inline constexpr int HIGHEST_POSITIONAL_EXPONENT = 15;
constexpr bool is_positional(int exponent) {
  return exponent >= LOWEST_POSITIONAL_EXPONENT && exponent <= HIGHEST_POSITIONAL_EXPONENT;
}

// The one text form of a float: shortest round-trip digits, positional where is_positional()
// says so (always with a fraction part, 100.0); -0.0 keeps its sign and a value that is not
// finite is written null.
void write_float(double value, std::string& out);
// The same into `out`, which has room for FLOAT_TEXT_SIZE bytes; returns the end.
inline constexpr std::size_t FLOAT_TEXT_SIZE = 32;
char* write_float(double value, char* out);

// The encoding of value in a new buffer, sized as encode_value() sizes it.
std::string encode_json(const JsonValue& value,
                        std::size_t expected_size = INITIAL_OUTPUT_CAPACITY);

}  // namespace vesk_service::json
