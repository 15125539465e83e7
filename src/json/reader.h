// The strict JSON reader: one forward pass over a body held in memory, exact error texts with a
// line and column, a nesting budget for values it builds and none for values it skips. Values
// are built in an arena, strings without escapes as views into the body (see arena.h for how
// long they live). A Reader serves one text on one thread; read_json() may be called from any
// thread with an arena of its own.
//
// One walk of the grammar (walk.h) serves every whole value: it owns nesting, commas, colons,
// the budget and where each kind of error is reported, and hands what it meets to a handler that
// builds a value, writes the canonical text or merely skips. Record decoders are built from the
// same primitives the walk uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/arena.h"
#include "json/buffer.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "json/writer.h"
#include "result.h"

namespace vesk_service::json {

// The primitives record decoders are built from. Every operation that can fail returns false
// after recording the error; the first error recorded is the one kept, and the caller stops.
class Reader {
 public:
  static constexpr int END = -1;
  // Taking a unit that leaves the budget at zero fails, so 127 containers may be open at once.
  static constexpr int NESTING_BUDGET = 128;

  // Borrows body and arena; the values read borrow from both.
  Reader(std::string_view body, Arena& arena);
  // A temporary string would be gone before the values read from it.
  Reader(std::string&& body, Arena& arena) = delete;
  ~Reader() { arena_.adopt(decoded_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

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
  std::size_t offset() const { return offset_; }
  std::string_view body() const { return body_; }

  // peek(), where a value must begin: the end of the body is refused.
  bool peek_value(int& next) {
    next = peek();
    return next != END || fail(SyntaxError::EofWhileParsingValue);
  }

  // A whole value into out, taking budget for each array and object.
  bool read_value(JsonValue& out);
  // A whole value, written in its canonical encoding (see writer.h) instead of being built: the
  // text lives in the arena, and each object's members are sorted as spans of text when it
  // closes; a large outermost object's only by their places. Refuses exactly what read_value()
  // refuses, at the same places, with the same budget.
  bool read_canonical(CanonicalText& out);
  // A whole value, checked for syntax only: strings are not tested for UTF-8 or surrogate
  // pairing, numbers are not converted, nesting is unlimited and costs no budget.
  bool skip_value();

  // Reads a string whose opening quote has been consumed: its content, a view into the body
  // when it has no escape, otherwise decoded into the arena.
  bool read_string(std::string_view& out);
  // Reads a number that starts at the current offset ('-' or a digit).
  bool read_number(JsonValue& out);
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
  // Succeeds when only white space remains.
  bool finish();

  // Describes the value at the current offset for a type error ("integer `1`", "sequence"),
  // reading a literal, number or string but not an array or object.
  bool describe_value(std::string& out);

  // Records an error at the current offset.
  bool fail(SyntaxError error);
  bool fail(std::string message);
  // Records an error just past the byte that peek() returned, or at the end of the body.
  bool fail_past_peek(SyntaxError error);
  // Refuses the byte that peek() returned as the start of a value.
  bool fail_unexpected_byte() { return fail_past_peek(SyntaxError::ExpectedValue); }

  // Valid after an operation has returned false.
  const DecodeError& error() const { return *error_; }

 private:
  friend class ValueBuilder;
  friend class CanonicalWriter;
  friend class Skipper;

  enum class StringMode : std::uint8_t { Decode, Skip };
  enum class NumberMode : std::uint8_t { Convert, Skip };

  // A number token as the conversion needs it: the digits that fit a 64-bit significand and
  // the decimal exponent that the others and the written exponent make.
  struct NumberParts {
    bool negative = false;
    bool is_float = false;
    bool zero = false;  // the written exponent is beyond the 32-bit range and makes it zero
    std::uint64_t significand = 0;
    std::int64_t exponent = 0;
  };

  // A number of the common shape, as scan_common_number() finds it.
  struct CommonNumber {
    NumberParts parts;
    std::size_t end = 0;  // the offset just past it
    int digits = 0;       // before the exponent, leading zeros of a fraction included
    bool exponent_part = false;
    bool fraction_trailing_zero = false;
    // The decimal exponent of the first significant digit, as written (no exponent part).
    int leading_exponent = 0;
  };

  // Where a member of an open object lies in the canonical text.
  struct MemberText {
    std::string_view key;
    std::uint32_t begin;  // the key's opening quote
    std::uint32_t end;    // just past the value
  };

  static bool is_digit(int byte) { return byte >= '0' && byte <= '9'; }

  // The next byte (0-255) without consuming it, or END; white space is not skipped.
  int next_byte() const {
    return offset_ < body_.size() ? static_cast<unsigned char>(body_[offset_]) : END;
  }

  template <class Handler>
  bool walk(Handler& handler);
  template <StringMode Mode>
  bool scan_string(std::string_view* out);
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
  bool scan_common_number(CommonNumber& number) const;
  // Room for sorting `count` members by position (see visit_in_key_order()).
  std::uint32_t* order_room(std::size_t count);
  bool fail_at(std::string message, std::size_t offset);

  std::string_view body_;
  Arena& arena_;
  std::size_t offset_ = 0;
  int budget_ = NESTING_BUDGET;
  std::optional<DecodeError> error_;
  // What waits for its container to close: values and members being built, the places of the
  // members being written.
  Stack<JsonValue, 32> elements_;
  Stack<JsonMember, 32> members_;
  Stack<MemberText, 16> member_texts_;
  Buffer member_order_;  // positions for sorting a large object
  // Strings with escapes, decoded one after the other; the arena takes the pages at the end.
  Buffer decoded_;
};

// Reads body as one whole JSON value into arena; only white space may follow it. The value
// borrows from both. The failure text is the DecodeError's description.
Result<JsonValue> read_json(std::string_view body, Arena& arena);

}  // namespace vesk_service::json
