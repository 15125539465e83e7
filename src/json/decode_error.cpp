#include "json/decode_error.h"

#include <algorithm>

namespace vesk_service::json {

Position position_at(std::string_view body, std::size_t offset) {
  const std::string_view before = body.substr(0, offset);
  const std::size_t last_line_feed = before.rfind('\n');
  const std::size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
  const auto line_feeds = std::count(before.begin(), before.end(), '\n');
  return Position{static_cast<std::uint64_t>(line_feeds) + 1, offset - line_start};
}

std::string DecodeError::description() const {
  if (!position_) return message_;
  std::string text = message_;
  text.append(" at line ").append(std::to_string(position_->line));
  text.append(" column ").append(std::to_string(position_->column));
  return text;
}

std::string_view syntax_message(SyntaxError error) {
  switch (error) {
    case SyntaxError::EofWhileParsingValue:
      return "EOF while parsing a value";
    case SyntaxError::EofWhileParsingList:
      return "EOF while parsing a list";
    case SyntaxError::EofWhileParsingObject:
      return "EOF while parsing an object";
    case SyntaxError::EofWhileParsingString:
      return "EOF while parsing a string";
    case SyntaxError::ExpectedValue:
      return "expected value";
    case SyntaxError::ExpectedIdent:
      return "expected ident";
    case SyntaxError::ExpectedColon:
      return "expected `:`";
    case SyntaxError::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case SyntaxError::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case SyntaxError::KeyMustBeAString:
      return "key must be a string";
    case SyntaxError::TrailingComma:
      return "trailing comma";
    case SyntaxError::TrailingCharacters:
      return "trailing characters";
    case SyntaxError::InvalidEscape:
      return "invalid escape";
    case SyntaxError::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case SyntaxError::LoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case SyntaxError::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case SyntaxError::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxError::InvalidNumber:
      return "invalid number";
    case SyntaxError::NumberOutOfRange:
      return "number out of range";
    case SyntaxError::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return {};
}

}  // namespace vesk_service::json
