// The cursor's structural primitives: literals, the commas between elements and members, the
// nesting budget, and where each of their errors is reported.
#include "json/cursor.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk_service::json {

bool Cursor::fail_at(std::string message, std::size_t offset) {
  if (!error_) error_.emplace(std::move(message), position_at(body_, offset));
  return false;
}

bool Cursor::fail(SyntaxError error) {
  return fail_at(std::string(syntax_message(error)), offset_);
}

bool Cursor::fail(std::string message) { return fail_at(std::move(message), offset_); }

bool Cursor::fail_past_peek(SyntaxError error) {
  return fail_at(std::string(syntax_message(error)), std::min(offset_ + 1, body_.size()));
}

[[gnu::hot]] bool Cursor::open_container() {
  if (--budget_ == 0) return fail_past_peek(SyntaxError::RecursionLimitExceeded);
  advance();
  return true;
}

[[gnu::hot]] bool Cursor::read_literal(std::string_view word) {
  // Whole, as nearly every literal is (its first four letters in one comparison); otherwise
  // letter by letter, to the first that is wrong.
  if (body_.size() - offset_ >= word.size()) {
    std::uint32_t have = 0;
    std::uint32_t want = 0;
    std::memcpy(&have, body_.data() + offset_, sizeof have);
    std::memcpy(&want, word.data(), sizeof want);
    if (have == want && (word.size() == 4 || body_[offset_ + 4] == word[4])) {
      offset_ += word.size();
      return true;
    }
  }
  for (const char expected : word) {
    if (offset_ == body_.size()) return fail(SyntaxError::EofWhileParsingValue);
    if (body_[offset_++] != expected) return fail(SyntaxError::ExpectedIdent);
  }
  return true;
}

bool Cursor::next_element(bool first, bool& more) {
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

[[gnu::hot]] bool Cursor::next_member(bool first, bool& more) {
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

bool Cursor::end_full_array() {
  switch (peek()) {
    case ']':
      return true;
    case ',':
      advance();
      return fail_past_peek(peek() == ']' ? SyntaxError::TrailingComma
                                          : SyntaxError::TrailingCharacters);
    case END:
      return fail_past_peek(SyntaxError::EofWhileParsingList);
    default:
      return fail_past_peek(SyntaxError::TrailingCharacters);
  }
}

[[gnu::hot]] bool Cursor::finish() {
  if (peek() == END) return true;
  return fail_past_peek(SyntaxError::TrailingCharacters);
}

}  // namespace vesk_service::json
