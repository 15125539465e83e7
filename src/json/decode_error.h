// A refusal of a received text or value: its message, where in the text it was found, the
// texts of the reader's syntax errors and of refused values, and the names of values in type
// errors. Plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace vesk_service::json {

struct Position {
  std::uint64_t line;
  std::uint64_t column;  // bytes since the last line feed, not characters
};

// Line 1 plus the line feeds before offset; column counted from just after the last of them.
Position position_at(std::string_view body, std::size_t offset);

// A refusal: a message and, when it concerns a received text, where in that text.
class DecodeError {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  DecodeError(std::string message, Position position)
      : message_(std::move(message)), position_(position) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  // The message, then " at line L column C" when there is a position.
  std::string description() const;

 private:
  std::string message_;
  std::optional<Position> position_;
};

enum class SyntaxError : std::uint8_t {
  EofWhileParsingValue,
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  ExpectedValue,
  ExpectedIdent,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  KeyMustBeAString,
  TrailingComma,
  TrailingCharacters,
  InvalidEscape,
  UnexpectedEndOfHexEscape,
  LoneLeadingSurrogate,
  InvalidUnicodeCodePoint,
  ControlCharacterInString,
  InvalidNumber,
  NumberOutOfRange,
  RecursionLimitExceeded,
};

std::string_view syntax_message(SyntaxError error);

// Refusals of a well-formed value that is not what was expected. `found` is the value's
// describe() text, a length or a name, `expected` what was wanted; not every kind uses both.
enum class ValueError : std::uint8_t {
  InvalidType,
  InvalidValue,
  InvalidLength,
  MissingField,
  DuplicateField,
  UnknownVariant,
};

[[gnu::cold]] std::string value_message(ValueError error, std::string_view found,
                                        std::string_view expected = {});

// The text that names a value in a type error: null, boolean `true`, integer `-5`,
// floating point `1.0`, string "a\tb", sequence, map.
std::string describe(const JsonValue& value);

}  // namespace vesk_service::json
