// The reader's cursor over one body, private to the json module: the offset, the nesting budget,
// the first error, and the grammar's primitives (white space, literals, commas and colons,
// strings, numbers) from which the walk (walk.h) and its handlers are built. Every operation
// that can fail returns false after recording the error; the first error recorded is the one
// kept, and the caller stops. One cursor serves one text on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode_error.h"
#include "json/value.h"
#include "memory/arena.h"
#include "memory/buffer.h"

namespace vesk_service::json {

// A number token as the conversion needs it: the digits that fit a 64-bit significand and the
// decimal exponent that the others and the written exponent make.
struct NumberParts {
  bool negative = false;
  bool is_float = false;
  bool zero = false;  // the written exponent is beyond the 32-bit range and makes it zero
  std::uint64_t significand = 0;
  std::int64_t exponent = 0;
};

// A number of the common shape, as Cursor::scan_common_number() finds it.
struct CommonNumber {
  NumberParts parts;
  std::size_t end = 0;  // the offset just past it
  int digits = 0;       // before the exponent, leading zeros of a fraction included
  bool exponent_part = false;
  bool fraction_trailing_zero = false;
  // The decimal exponent of the first significant digit, as written (no exponent part).
  int leading_exponent = 0;
};

class Cursor {
 public:
  static constexpr int END = -1;
  // Taking a unit that leaves the budget at zero fails, so 127 containers may be open at once.
  static constexpr int NESTING_BUDGET = 128;

  // Borrows body and arena; what is read borrows from both.
  Cursor(std::string_view body, memory::Arena& arena) : body_(body), arena_(arena) {}
  // Strings decoded from escapes live on in the arena.
  ~Cursor() {
    if (decoded_) arena_.adopt(*decoded_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  std::string_view body() const { return body_; }
  memory::Arena& arena() const { return arena_; }
  std::size_t offset() const { return offset_; }
  // Moves just past a token scanned without consuming it (see scan_common_number()).
  void move_to(std::size_t offset) { offset_ = offset; }

  // Skips white space, then returns the next byte (0-255) without consuming it, or END.
  int peek() {
    while (offset_ < body_.size()) {
      const auto byte = static_cast<unsigned char>(body_[offset_]);
      if (byte != ' ' && byte != '\n' && byte != '\r' && byte != '\t') return byte;
      ++offset_;
    }
    return END;
  }
  // Consumes the byte that peek() returned.
  void advance() { ++offset_; }
  // The next byte (0-255) without consuming it, or END; white space is not skipped.
  int next_byte() const {
    return offset_ < body_.size() ? static_cast<unsigned char>(body_[offset_]) : END;
  }
  static bool is_digit(int byte) { return byte >= '0' && byte <= '9'; }
  static bool begins_literal(int byte) { return byte == 'n' || byte == 't' || byte == 'f'; }
  // The literal word that begins with `first`, for which begins_literal() holds.
  static std::string_view literal_word(int first) {
    return first == 'n' ? "null" : (first == 't' ? "true" : "false");
  }

  // peek(), where a value must begin: the end of the body is refused.
  bool peek_value(int& next) {
    next = peek();
    return next != END || fail(SyntaxError::EofWhileParsingValue);
  }
  // Reads the literal word (true, false or null) whose first letter is at the current offset.
  bool read_literal(std::string_view word);
  bool read_colon() {
    const int next = peek();
    if (next == ':') {
      advance();
      return true;
    }
    return fail_past_peek(next == END ? SyntaxError::EofWhileParsingObject
                                      : SyntaxError::ExpectedColon);
  }
  // Consumes the '[' or '{' that peek() returned, taking a unit of the nesting budget.
  bool open_container();
  // Consumes the ']' or '}' that peek() returned, giving the unit back.
  void close_container() {
    ++offset_;
    ++budget_;
  }
  // Before each array element; first is true right after '['. Sets more to false when ']'
  // comes (left unconsumed), to true when an element begins at the current offset.
  bool next_element(bool first, bool& more);
  // Before each object member. Sets more to false when '}' comes (left unconsumed), to true when
  // a key begins; its opening quote is then consumed.
  bool next_member(bool first, bool& more);
  // After the last element an array takes (a record's array form ends with its last field):
  // succeeds when ']' comes (left unconsumed); a further element, or anything but the end of
  // the body, is refused as trailing characters.
  bool end_full_array();
  // Succeeds when only white space remains.
  bool finish();

  // Reads a string whose opening quote has been consumed: its content, a view into the body
  // when it has no escape, otherwise decoded into the cursor's text pages.
  bool read_string(std::string_view& out);
  // Passes over such a string checking its syntax only: not UTF-8, not surrogate pairing.
  bool skip_string();
  // How much decoded text the pages hold; drop_decoded() gives back what came after `size`.
  std::size_t decoded_size() const { return decoded_ ? decoded_->size() : 0; }
  void drop_decoded(std::size_t size) {
    if (decoded_) decoded_->truncate(size);
  }

  // Reads a number that starts at the current offset ('-' or a digit).
  bool read_number(JsonValue& out);
  // Passes over such a number checking its syntax only: it is not converted.
  bool skip_number();
  // Finds a number of the common shape at the current offset without consuming it; false for
  // any other (move_to() its end to consume it).
  bool scan_common_number(CommonNumber& number) const;

  // Records an error at the current offset. Errors are rare: the failure functions are kept
  // apart from the reading code (gnu::cold), so that what reads a valid body stays together.
  [[gnu::cold]] bool fail(SyntaxError error);
  [[gnu::cold]] bool fail(std::string message);
  // Records an error just past the byte that peek() returned, or at the end of the body.
  [[gnu::cold]] bool fail_past_peek(SyntaxError error);
  // Refuses the byte that peek() returned as the start of a value.
  bool fail_unexpected_byte() { return fail_past_peek(SyntaxError::ExpectedValue); }

  // Valid after an operation has returned false.
  const DecodeError& error() const { return *error_; }

 private:
  enum class StringMode : std::uint8_t { Decode, Skip };
  enum class NumberMode : std::uint8_t { Convert, Skip };

  template <StringMode Mode>
  bool scan_string(std::string_view* out, std::size_t plain_to);
  bool scan_escape(char*& out);
  bool skip_escape();
  bool read_hex_escape(std::uint32_t& value);
  template <NumberMode Mode>
  bool scan_number(JsonValue* out);
  bool scan_integer_part(NumberParts& parts);
  bool scan_fraction(NumberParts& parts);
  template <NumberMode Mode>
  bool scan_exponent(NumberParts& parts);
  bool convert_number(const NumberParts& parts, JsonValue& out);
  [[gnu::cold]] bool fail_at(std::string message, std::size_t offset);

  std::string_view body_;
  memory::Arena& arena_;
  std::size_t offset_ = 0;
  int budget_ = NESTING_BUDGET;
  std::optional<DecodeError> error_;
  // Strings with escapes, decoded one after the other; the arena takes the pages at the end.
  // Made with the first escape: most bodies have none, and then cost nothing to set up.
  std::optional<memory::Buffer> decoded_;
};

}  // namespace vesk_service::json
