// The walk's handlers that build a value and that skip one, and the reader's entry points for
// them.
#include "json/reader.h"

#include <span>

#include "json/cursor.h"
#include "json/walk.h"

namespace vesk_service::json {
namespace {

// Builds the value. Elements and members wait on stacks until their container closes, then
// move once into the arena, at their exact size.
class ValueBuilder {
 public:
  static constexpr bool BUDGETED = true;
  struct Frame {
    std::size_t base;  // where the container's items begin on their stack
  };

  // The most that can wait at once: a value takes two bytes with its comma ("0,"), a member
  // four ("":0). The stacks map that much address space once; only what is used takes memory.
  explicit ValueBuilder(Cursor& cursor)
      : cursor_(cursor),
        elements_(cursor.body().size() / 2 + 1),
        members_(cursor.body().size() / 4 + 1) {}
  // The value just read: the whole value once the walk is done.
  JsonValue value() const { return last_; }

  Frame open(bool object) const { return Frame{object ? members_.size() : elements_.size()}; }
  bool close(bool object, Frame frame) {
    memory::Arena& arena = cursor_.arena();
    if (!object) {
      const std::size_t count = elements_.size() - frame.base;
      last_ = JsonArray(elements_.move_into(arena, frame.base), count);
      return true;
    }
    const std::size_t count = members_.size() - frame.base;
    const std::span<JsonMember> items(members_.data() + frame.base, count);
    // Keys written by a canonical encoder already ascend: then the members move as they are.
    if (keys_ascend(items)) {
      last_ = JsonObject(members_.move_into(arena, frame.base), count);
      return true;
    }
    auto* sorted = arena.allocate<JsonMember>(count);
    const std::size_t kept = sort_members(items, order_room(order_, count), sorted);
    members_.truncate(frame.base);
    last_ = JsonObject(sorted, kept);
    return true;
  }
  void literal(std::string_view word) {
    last_ = word[0] == 'n' ? JsonValue() : JsonValue(word[0] == 't');
  }
  bool number() { return cursor_.read_number(last_); }
  bool string() {
    std::string_view text;
    if (!cursor_.read_string(text)) return false;
    last_ = JsonValue(text);
    return true;
  }
  bool key(Frame) {
    JsonMember member;
    if (!cursor_.read_string(member.key)) return false;
    members_.push(member);
    return true;
  }
  void separator() {}
  void end_element(Frame) { elements_.push(last_); }
  void end_member(Frame) { members_.back().value = last_; }

 private:
  Cursor& cursor_;
  JsonValue last_;
  memory::Stack<JsonValue, 32> elements_;
  memory::Stack<JsonMember, 32> members_;
  memory::Buffer order_;  // positions for sorting a large object
};

// Checks the syntax only: no budget, no conversion, nothing kept.
class Skipper {
 public:
  static constexpr bool BUDGETED = false;
  struct Frame {};

  explicit Skipper(Cursor& cursor) : cursor_(cursor) {}

  Frame open(bool) const { return {}; }
  bool close(bool, Frame) { return true; }
  void literal(std::string_view) {}
  bool number() { return cursor_.skip_number(); }
  bool string() { return cursor_.skip_string(); }
  bool key(Frame) { return string(); }
  void separator() {}
  void end_element(Frame) {}
  void end_member(Frame) {}

 private:
  Cursor& cursor_;
};

}  // namespace

bool read_value(Cursor& cursor, JsonValue& out) {
  ValueBuilder builder(cursor);
  if (!walk(cursor, builder)) return false;
  out = builder.value();
  return true;
}

bool skip_value(Cursor& cursor) {
  Skipper skipper(cursor);
  return walk(cursor, skipper);
}

bool describe_value(Cursor& cursor, std::string& out) {
  switch (cursor.peek()) {
    case '[':
      out = "sequence";
      return true;
    case '{':
      out = "map";
      return true;
    default: {
      JsonValue value;
      if (!read_value(cursor, value)) return false;
      out = describe(value);
      return true;
    }
  }
}

Result<JsonValue> read_json(std::string_view body, memory::Arena& arena) {
  Cursor cursor(body, arena);
  JsonValue value;
  if (!read_value(cursor, value) || !cursor.finish()) {
    return vesk_service::fail(cursor.error().description());
  }
  return value;
}

Result<void> skip_json(std::string_view body) {
  // Skipping decodes nothing: the arena stays empty.
  memory::Arena arena;
  Cursor cursor(body, arena);
  if (!skip_value(cursor) || !cursor.finish()) {
    return vesk_service::fail(cursor.error().description());
  }
  return {};
}

}  // namespace vesk_service::json
