// The strict JSON reader: one forward pass over a body held in memory, exact error texts with a
// line and column, a nesting budget for values it builds and none for values it skips.
// A Reader serves one text on one thread; read_json() is a pure function any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode_error.h"
#include "json/value.h"
#include "result.h"

namespace vesk_service::json {

// The operations record decoders are built from. Every operation that can fail returns false
// after recording the error; the first error recorded is the one kept, and the caller stops.
class Reader {
 public:
  static constexpr int END = -1;
  // Taking a unit that leaves the budget at zero fails, so 127 containers may be open at once.
  static constexpr int NESTING_BUDGET = 128;

  // Borrows body, which must outlive the reader.
  explicit Reader(std::string_view body) : body_(body) {}
  // A temporary string would be gone before the reader is done with it.
  explicit Reader(std::string&& body) = delete;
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

  // A whole value into out, taking budget for each array and object.
  bool read_value(JsonValue& out);
  // A whole value, checked for syntax only: strings are not tested for UTF-8 or surrogate
  // pairing, numbers are not converted, nesting is unlimited and costs no budget.
  bool skip_value();
  // Reads a string whose opening quote has been consumed; appends its content to out.
  bool read_string(std::string& out);
  // Reads a number that starts at the current offset ('-' or a digit).
  bool read_number(JsonValue& out);
  // Reads the literal word (true, false or null) whose first letter is at the current offset.
  bool read_literal(std::string_view word);
  bool read_colon();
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

  bool enter_nesting();
  void leave_nesting() { ++budget_; }

  // Records an error at the current offset.
  bool fail(SyntaxError error);
  bool fail(std::string message);
  // Records an error just past the byte that peek() returned, or at the end of the body.
  bool fail_past_peek(SyntaxError error);

  // Valid after an operation has returned false.
  const DecodeError& error() const { return *error_; }

 private:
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

  static bool is_digit(int byte) { return byte >= '0' && byte <= '9'; }

  // The next byte (0-255) without consuming it, or END; white space is not skipped.
  int next_byte() const {
    return offset_ < body_.size() ? static_cast<unsigned char>(body_[offset_]) : END;
  }

  template <StringMode Mode>
  bool scan_string(std::string* out);
  template <StringMode Mode>
  bool scan_escape(std::string* out);
  bool read_hex_escape(std::uint32_t& value);
  template <NumberMode Mode>
  bool scan_number(JsonValue* out);
  bool scan_integer_part(NumberParts& parts);
  bool scan_fraction(NumberParts& parts);
  template <NumberMode Mode>
  bool scan_exponent(NumberParts& parts);
  bool convert_number(const NumberParts& parts, JsonValue& out);
  bool read_array(JsonValue& out);
  bool read_object(JsonValue& out);
  bool fail_at(std::string message, std::size_t offset);

  std::string_view body_;
  std::size_t offset_ = 0;
  int budget_ = NESTING_BUDGET;
  std::optional<DecodeError> error_;
  std::vector<JsonValue> element_stack_;
  std::vector<JsonMember> member_stack_;
};

// Reads body as one whole JSON value; only white space may follow it. The failure text is the
// DecodeError's description.
Result<JsonValue> read_json(std::string_view body);

}  // namespace vesk_service::json
