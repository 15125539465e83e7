// The grammar's primitives, and the walk's handlers that build a value and that skip one.
#include "json/reader.h"

#include <algorithm>
#include <span>
#include <utility>

#include "json/walk.h"

namespace vesk_service::json {

// The most that can wait at once: a value takes two bytes with its comma ("0,"), a member four
// ("":0). The stacks map that much address space once; only what is used takes memory.
Reader::Reader(std::string_view body, Arena& arena)
    : body_(body),
      arena_(arena),
      elements_(body.size() / 2 + 1),
      members_(body.size() / 4 + 1),
      member_texts_(body.size() / 4 + 1) {}

bool Reader::fail_at(std::string message, std::size_t offset) {
  if (!error_) error_.emplace(std::move(message), position_at(body_, offset));
  return false;
}

bool Reader::fail(SyntaxError error) {
  return fail_at(std::string(syntax_message(error)), offset_);
}

bool Reader::fail(std::string message) { return fail_at(std::move(message), offset_); }

bool Reader::fail_past_peek(SyntaxError error) {
  return fail_at(std::string(syntax_message(error)), std::min(offset_ + 1, body_.size()));
}

bool Reader::open_container() {
  if (--budget_ == 0) return fail_past_peek(SyntaxError::RecursionLimitExceeded);
  advance();
  return true;
}

bool Reader::read_literal(std::string_view word) {
  for (const char expected : word) {
    if (offset_ == body_.size()) return fail(SyntaxError::EofWhileParsingValue);
    if (body_[offset_++] != expected) return fail(SyntaxError::ExpectedIdent);
  }
  return true;
}

bool Reader::next_element(bool first, bool& more) {
  int next = peek();
  more = next != ']';
  if (!more) return true;
  if (next == ',' && !first) {
    advance();
    next = peek();
    if (next == ']') return fail_past_peek(SyntaxError::TrailingComma);
    if (next == END) return fail_past_peek(SyntaxError::EofWhileParsingValue);
    return true;
  }
  if (next == END) return fail_past_peek(SyntaxError::EofWhileParsingList);
  if (!first) return fail_past_peek(SyntaxError::ExpectedListCommaOrEnd);
  return true;
}

bool Reader::next_member(bool first, bool& more) {
  int next = peek();
  more = next != '}';
  if (!more) return true;
  if (next == ',' && !first) {
    advance();
    next = peek();
    if (next == '}') return fail_past_peek(SyntaxError::TrailingComma);
    // After a comma a member must begin, and a member begins with a value (its key).
    if (next == END) return fail_past_peek(SyntaxError::EofWhileParsingValue);
  } else if (next == END) {
    return fail_past_peek(SyntaxError::EofWhileParsingObject);
  } else if (!first) {
    return fail_past_peek(SyntaxError::ExpectedObjectCommaOrEnd);
  }
  if (next != '"') return fail_past_peek(SyntaxError::KeyMustBeAString);
  advance();
  return true;
}

bool Reader::finish() {
  if (peek() == END) return true;
  return fail_past_peek(SyntaxError::TrailingCharacters);
}

std::uint32_t* Reader::order_room(std::size_t count) {
  if (count <= SMALL_OBJECT) return nullptr;
  member_order_.truncate(0);
  return reinterpret_cast<std::uint32_t*>(member_order_.room(count * sizeof(std::uint32_t)));
}

// Builds the value. Elements and members wait on the reader's stacks until their container
// closes, then move once into the arena, at their exact size.
class ValueBuilder {
 public:
  static constexpr bool BUDGETED = true;
  struct Frame {
    std::size_t base;  // where the container's items begin on their stack
  };

  explicit ValueBuilder(Reader& reader) : reader_(reader) {}
  // The value just read: the whole value once the walk is done.
  JsonValue value() const { return last_; }

  Frame open(bool object) const {
    return Frame{object ? reader_.members_.size() : reader_.elements_.size()};
  }
  void close(bool object, Frame frame) {
    if (!object) {
      const std::size_t count = reader_.elements_.size() - frame.base;
      last_ = JsonArray(reader_.elements_.move_into(reader_.arena_, frame.base), count);
      return;
    }
    auto& members = reader_.members_;
    const std::size_t count = members.size() - frame.base;
    const std::span<JsonMember> items(members.data() + frame.base, count);
    // Keys written by a canonical encoder already ascend: then the members move as they are.
    if (keys_ascend(items)) {
      last_ = JsonObject(members.move_into(reader_.arena_, frame.base), count);
      return;
    }
    auto* sorted = reader_.arena_.allocate<JsonMember>(count);
    const std::size_t kept = sort_members(items, reader_.order_room(count), sorted);
    members.truncate(frame.base);
    last_ = JsonObject(sorted, kept);
  }
  void literal(std::string_view word) {
    last_ = word[0] == 'n' ? JsonValue() : JsonValue(word[0] == 't');
  }
  bool number() { return reader_.read_number(last_); }
  bool string() {
    std::string_view text;
    if (!reader_.read_string(text)) return false;
    last_ = JsonValue(text);
    return true;
  }
  bool key(Frame) {
    JsonMember member;
    if (!reader_.read_string(member.key)) return false;
    reader_.members_.push(member);
    return true;
  }
  void separator() {}
  void end_element(Frame) { reader_.elements_.push(last_); }
  void end_member(Frame) { reader_.members_.back().value = last_; }

 private:
  Reader& reader_;
  JsonValue last_;
};

// Checks the syntax only: no budget, no conversion, nothing kept.
class Skipper {
 public:
  static constexpr bool BUDGETED = false;
  struct Frame {};

  explicit Skipper(Reader& reader) : reader_(reader) {}

  Frame open(bool) const { return {}; }
  void close(bool, Frame) {}
  void literal(std::string_view) {}
  bool number() { return reader_.scan_number<Reader::NumberMode::Skip>(nullptr); }
  bool string() { return reader_.scan_string<Reader::StringMode::Skip>(nullptr); }
  bool key(Frame) { return string(); }
  void separator() {}
  void end_element(Frame) {}
  void end_member(Frame) {}

 private:
  Reader& reader_;
};

bool Reader::read_value(JsonValue& out) {
  ValueBuilder builder(*this);
  if (!walk(builder)) return false;
  out = builder.value();
  return true;
}

bool Reader::skip_value() {
  Skipper skipper(*this);
  return walk(skipper);
}

bool Reader::describe_value(std::string& out) {
  switch (peek()) {
    case '[':
      out = "sequence";
      return true;
    case '{':
      out = "map";
      return true;
    default: {
      JsonValue value;
      if (!read_value(value)) return false;
      out = describe(value);
      return true;
    }
  }
}

Result<JsonValue> read_json(std::string_view body, Arena& arena) {
  Reader reader(body, arena);
  JsonValue value;
  if (!reader.read_value(value) || !reader.finish()) {
    return vesk_service::fail(reader.error().description());
  }
  return value;
}

}  // namespace vesk_service::json
