#include "json/reader.h"

#include <algorithm>
#include <span>
#include <utility>

namespace vesk_service::json {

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

bool Reader::enter_nesting() {
  if (--budget_ == 0) return fail_past_peek(SyntaxError::RecursionLimitExceeded);
  return true;
}

bool Reader::read_literal(std::string_view word) {
  for (const char expected : word) {
    if (offset_ == body_.size()) return fail(SyntaxError::EofWhileParsingValue);
    if (body_[offset_++] != expected) return fail(SyntaxError::ExpectedIdent);
  }
  return true;
}

bool Reader::read_colon() {
  const int next = peek();
  if (next == ':') {
    advance();
    return true;
  }
  return fail_past_peek(next == END ? SyntaxError::EofWhileParsingObject
                                    : SyntaxError::ExpectedColon);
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

bool Reader::read_value(JsonValue& out) {
  switch (peek()) {
    case END:
      return fail(SyntaxError::EofWhileParsingValue);
    case 'n':
      out = JsonValue();
      return read_literal("null");
    case 't':
      out = JsonValue(true);
      return read_literal("true");
    case 'f':
      out = JsonValue(false);
      return read_literal("false");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return read_number(out);
    case '"': {
      advance();
      std::string_view text;
      if (!read_string(text)) return false;
      out = JsonValue(text);
      return true;
    }
    case '[':
      return read_array(out);
    case '{':
      return read_object(out);
    default:
      return fail_past_peek(SyntaxError::ExpectedValue);
  }
}

// Elements and members wait on the reader's scratch stacks until their container closes, then
// move once into the arena, at their exact size.
bool Reader::read_array(JsonValue& out) {
  if (!enter_nesting()) return false;
  advance();
  const std::size_t base = elements_.size();
  bool more = false;
  for (bool first = true;; first = false) {
    if (!next_element(first, more)) return false;
    if (!more) break;
    // Read into a local: nested containers push onto the same stack and may move it.
    JsonValue element;
    if (!read_value(element)) return false;
    elements_.push(element);
  }
  advance();
  leave_nesting();
  const std::size_t count = elements_.size() - base;
  out = JsonArray(elements_.move_into(arena_, base), count);
  return true;
}

bool Reader::read_object(JsonValue& out) {
  if (!enter_nesting()) return false;
  advance();
  const std::size_t base = members_.size();
  bool more = false;
  for (bool first = true;; first = false) {
    if (!next_member(first, more)) return false;
    if (!more) break;
    JsonMember member;
    if (!read_string(member.key) || !read_colon() || !read_value(member.value)) return false;
    members_.push(member);
  }
  advance();
  leave_nesting();
  const std::size_t count = members_.size() - base;
  const std::span<JsonMember> members(members_.data() + base, count);
  // Keys written by a canonical encoder already ascend: then the members move as they are.
  if (keys_ascend(members)) {
    out = JsonObject(members_.move_into(arena_, base), count);
    return true;
  }
  auto* sorted = arena_.allocate<JsonMember>(count);
  const std::size_t kept = sort_members(members, order_room(count), sorted);
  members_.truncate(base);
  out = JsonObject(sorted, kept);
  return true;
}

std::uint32_t* Reader::order_room(std::size_t count) {
  if (count <= SMALL_OBJECT) return nullptr;
  member_order_.grow(count * sizeof(std::uint32_t), 0);
  return reinterpret_cast<std::uint32_t*>(member_order_.data());
}

bool Reader::skip_value() {
  // The kinds of the open brackets, innermost last: skipped values may nest without limit, so
  // they are followed with this stack instead of recursion.
  std::string open;
  for (;;) {
    // A value must begin here.
    switch (const int next = peek()) {
      case END:
        return fail(SyntaxError::EofWhileParsingValue);
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case '"':
        advance();
        if (!scan_string<StringMode::Skip>(nullptr)) return false;
        break;
      case '[':
      case '{': {
        advance();
        bool more = false;
        const bool is_array = next == '[';
        if (!(is_array ? next_element(true, more) : next_member(true, more))) return false;
        if (more) {
          open.push_back(static_cast<char>(next));
          if (!is_array && (!scan_string<StringMode::Skip>(nullptr) || !read_colon())) {
            return false;
          }
          continue;
        }
        advance();
        break;
      }
      default:
        if (next == '-' || is_digit(next)) {
          if (!scan_number<NumberMode::Skip>(nullptr)) return false;
          break;
        }
        return fail_past_peek(SyntaxError::ExpectedValue);
    }
    // A value is complete: close every container that ends here, then go on with the next
    // element or member of the innermost one still open.
    for (;;) {
      if (open.empty()) return true;
      const bool is_array = open.back() == '[';
      bool more = false;
      if (!(is_array ? next_element(false, more) : next_member(false, more))) return false;
      if (more) break;
      advance();
      open.pop_back();
    }
    if (open.back() == '{' && (!scan_string<StringMode::Skip>(nullptr) || !read_colon())) {
      return false;
    }
  }
}

bool Reader::describe_value(std::string& out) {
  switch (const int next = peek()) {
    case '[':
      out = "sequence";
      return true;
    case '{':
      out = "map";
      return true;
    default:
      if (next == 'n' || next == 't' || next == 'f' || next == '"' || next == '-' ||
          is_digit(next)) {
        JsonValue value;
        if (!read_value(value)) return false;
        out = describe(value);
        return true;
      }
      return fail_past_peek(next == END ? SyntaxError::EofWhileParsingValue
                                        : SyntaxError::ExpectedValue);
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
