/*
 * Builds the texts of decoding refusals. A byte offset in the body becomes a line and column, and
 * a refusal's message gets that position appended. Each syntax error kind maps to a fixed text,
 * and each value error kind joins the found and expected texts into one sentence. For type errors,
 * a read value is named by its kind and, for scalars, its content; string content is escaped and
 * cut so a request cannot garble or flood a log line.
 */
#include "json/decode_error.h"

#include <algorithm>
#include <charconv>

#include "json/writer.h"
#include "text/escape.h"
#include "text/utf8.h"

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
  // A value outside the listed enumerators falls through the switch and gets an empty text.
  return {};
}

// MissingField and DuplicateField ignore `expected`. Example: InvalidType with "integer `5`" and
// "a string" gives "invalid type: integer `5`, expected a string". InvalidLength has no colon, as
// in "invalid length 3, expected ...".
std::string value_message(ValueError error, std::string_view found, std::string_view expected) {
  std::string text;
  switch (error) {
    case ValueError::InvalidType:
      text.append("invalid type: ").append(found).append(", expected ").append(expected);
      break;
    case ValueError::InvalidValue:
      text.append("invalid value: ").append(found).append(", expected ").append(expected);
      break;
    case ValueError::InvalidLength:
      text.append("invalid length ").append(found).append(", expected ").append(expected);
      break;
    case ValueError::MissingField:
      text.append("missing field `").append(found).append("`");
      break;
    case ValueError::DuplicateField:
      text.append("duplicate field `").append(found).append("`");
      break;
    case ValueError::UnknownVariant:
      text.append("unknown variant `").append(found).append("`, expected ").append(expected);
      break;
  }
  return text;
}

namespace {

// The string part of describe(): the text between double quotes with the characters that are
// not printable escaped, cut to a bounded length since the text comes from a request.
void append_string_description(std::string_view content, std::string& out) {
  // The cut applies to the raw bytes before escaping, so escapes can make the shown text longer
  // than QUOTE_LIMIT. The cut marker goes after the closing quote.
  const std::string_view shown = text::cut_to(content, text::QUOTE_LIMIT);
  std::string_view rest = shown;
  out.push_back('"');
  while (!rest.empty()) {
    const text::Utf8Step step = text::decode_utf8(rest);
    if (!step.valid) {
      // Not UTF-8: show the bytes themselves rather than guess a character.
      text::append_byte_escapes(rest.substr(0, step.length), out);
    } else {
      // The six cases below use short escapes; other control code points use the numeric form, and
      // all else is copied as its original bytes.
      switch (step.code_point) {
        case '\\':
          out.append("\\\\");
          break;
        case '"':
          out.append("\\\"");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\n':
          out.append("\\n");
          break;
        case 0:
          out.append("\\0");
          break;
        default:
          // Control characters (C0, DEL and C1) would garble a log line.
          if (text::is_control(step.code_point)) {
            text::append_code_point_escape(step.code_point, out);
          } else {
            out.append(rest.substr(0, step.length));
          }
      }
    }
    // Both branches advance by the step's length, so an invalid sequence is consumed exactly as
    // far as its bytes were escaped.
    rest.remove_prefix(step.length);
  }
  out.push_back('"');
  text::append_cut_marker(content, shown, out);
}

template <class Integer>
std::string describe_integer(Integer number) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
  (void)error;  // 24 bytes hold any 64-bit number
  std::string text = "integer `";
  // Example: -5 becomes "integer `-5`". Signed and unsigned values share this template.
  text.append(digits, end).push_back('`');
  return text;
}

}  // namespace

std::string describe(const JsonValue& value) {
  std::string text;
  switch (value.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      // Each accessor is dereferenced without a check: the kind tested by the switch is taken to
      // guarantee that the matching accessor yields a value.
      return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::UnsignedInteger:
      return describe_integer(*value.as_unsigned());
    case JsonKind::NegativeInteger:
      return describe_integer(*value.as_negative());
    case JsonKind::Float:
      text.append("floating point `");
      write_float(*value.as_float(), text);
      text.push_back('`');
      return text;
    case JsonKind::String:
      text.append("string ");
      append_string_description(*value.as_string(), text);
      return text;
    case JsonKind::Array:
      // Containers are named by kind alone, without their contents, as describe_value() in the
      // reader names them without reading them.
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  // A kind outside the switch yields an empty text.
  return text;
}

}  // namespace vesk_service::json
