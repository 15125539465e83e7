// The strict JSON reader: one forward pass over a body held in memory, exact error texts with a
// line and column, a nesting budget for values it builds and none for values it skips. Values
// are built in an arena, strings without escapes as views into the body (see arena.h for how
// long they live). A Reader serves one text on one thread; read_json() may be called from any
// thread with an arena of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "json/arena.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "json/writer.h"
#include "result.h"

namespace vesk_service::json {

// The operations record decoders are built from. Every operation that can fail returns false
// after recording the error; the first error recorded is the one kept, and the caller stops.
class Reader {
 public:
  static constexpr int END = -1;
  // Taking a unit that leaves the budget at zero fails, so 127 containers may be open at once.
  static constexpr int NESTING_BUDGET = 128;

  // Borrows body and arena; the values read borrow from both.
  Reader(std::string_view body, Arena& arena) : body_(body), arena_(arena) {
    // The most that can wait at once: a value takes two bytes with its comma ("0,"), a member
    // four ("":0). The stacks map that much address space once; only what is used takes memory.
    elements_.set_most(body.size() / 2 + 1);
    members_.set_most(body.size() / 4 + 1);
    member_texts_.set_most(body.size() / 4 + 1);
  }
  // A temporary string would be gone before the values read from it.
  Reader(std::string&& body, Arena& arena) = delete;
  ~Reader() { arena_.adopt(text_pages_); }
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

  // A number of the common shape, as scan_common_number() finds it.
  struct CommonNumber {
    NumberParts parts;
    std::size_t end = 0;  // the offset just past it
    int digits = 0;       // before the exponent, leading zeros of a fraction included
    bool integer_zero = false;
    bool exponent_part = false;
    int fraction_leading_zeros = 0;  // zeros before the first nonzero digit, after "0."
    bool fraction_trailing_zero = false;
  };

  static bool is_digit(int byte) { return byte >= '0' && byte <= '9'; }

  // The next byte (0-255) without consuming it, or END; white space is not skipped.
  int next_byte() const {
    return offset_ < body_.size() ? static_cast<unsigned char>(body_[offset_]) : END;
  }

  // A growable stack of values that wait for their container to close: inline for a small
  // body, then in pages of its own, which the arena adopts when the outermost container is the
  // stack's whole content.
  template <class T, std::size_t INLINE>
  class Scratch {
   public:
    void set_most(std::size_t items) { most_ = items; }
    T* data() { return data_; }
    std::size_t size() const { return size_; }
    void push(const T& item) {
      if (size_ == capacity_) grow();
      ::new (static_cast<void*>(data_ + size_)) T(item);
      ++size_;
    }
    void truncate(std::size_t size) { size_ = size; }
    // Moves the items into the arena and empties the stack: by adoption when they are all of
    // it and in pages, otherwise by copy. Returns where they now are.
    T* move_into(Arena& arena, std::size_t base) {
      const std::size_t count = size_ - base;
      if (base == 0 && data_ != inline_items()) {
        T* items = data_;
        arena.adopt(pages_);
        data_ = inline_items();
        capacity_ = INLINE;
        size_ = 0;
        return items;
      }
      T* items = arena.allocate<T>(count);
      if (count > 0) std::memcpy(static_cast<void*>(items), data_ + base, count * sizeof(T));
      size_ = base;
      return items;
    }

   private:
    void grow() {
      const std::size_t bytes = std::max(capacity_ * 2, most_) * sizeof(T);
      if (data_ == inline_items()) {
        pages_.grow(bytes, 0);
        std::memcpy(static_cast<void*>(pages_.data()), inline_, size_ * sizeof(T));
      } else {
        pages_.grow(bytes, size_ * sizeof(T));
      }
      data_ = reinterpret_cast<T*>(pages_.data());
      capacity_ = pages_.capacity() / sizeof(T);
    }

    // Raw room, so that a reader costs no construction of items it may never hold.
    T* inline_items() { return reinterpret_cast<T*>(inline_); }
    alignas(T) unsigned char inline_[INLINE * sizeof(T)];
    T* data_ = inline_items();
    std::size_t size_ = 0;
    std::size_t capacity_ = INLINE;
    std::size_t most_ = 0;
    PageBuffer pages_;
  };

  // The canonical text being written, and where each member of the open objects lies in it.
  class Text;
  struct MemberText {
    std::string_view key;
    std::uint32_t begin;  // the key's opening quote
    std::uint32_t end;    // just past the value
  };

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
  static bool is_canonical_as_written(const CommonNumber& number);
  bool read_array(JsonValue& out);
  bool read_object(JsonValue& out);
  // Room for sorting `count` members by position (see visit_in_key_order()).
  std::uint32_t* order_room(std::size_t count);
  bool write_value(Text& out);
  bool write_string(Text& out, std::string_view& content);
  bool write_number(Text& out);
  bool write_array(Text& out);
  bool write_object(Text& out);
  void sort_member_texts(Text& out, std::size_t content_begin, std::size_t base);
  void keep_member_order(std::size_t base);
  bool fail_at(std::string message, std::size_t offset);

  std::string_view body_;
  Arena& arena_;
  std::size_t offset_ = 0;
  int budget_ = NESTING_BUDGET;
  std::optional<DecodeError> error_;
  Scratch<JsonValue, 32> elements_;
  Scratch<JsonMember, 32> members_;
  Scratch<MemberText, 16> member_texts_;
  PageBuffer member_order_;  // positions for sorting a large object
  PageBuffer aside_;         // a large object's text while its members are put in order
  // The outermost object's members in key order, when they are left where they were written.
  const CanonicalText::Span* outer_members_ = nullptr;
  std::size_t outer_count_ = 0;
  // Strings with escapes, decoded one after the other; the arena takes the pages at the end.
  PageBuffer text_pages_;
  std::size_t text_used_ = 0;
};

// Reads body as one whole JSON value into arena; only white space may follow it. The value
// borrows from both. The failure text is the DecodeError's description.
Result<JsonValue> read_json(std::string_view body, Arena& arena);

}  // namespace vesk_service::json
