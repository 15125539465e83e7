// Records: the walk's handler that reads an object, or an array in field order, into a record
// with each field's decoder; the field decoders; and records decoded from a value already read.
#include "json/record.h"

#include <cstring>
#include <string>
#include <utility>

#include "json/cursor.h"
#include "json/reader.h"
#include "json/string_bytes.h"
#include "json/walk.h"
#include "text/escape.h"
#include "text/words.h"

namespace vesk_service::json {
namespace {

// The field of a member whose key names none.
constexpr std::size_t UNKNOWN_FIELD = MAX_RECORD_FIELDS;

bool has_field(std::uint64_t present, std::size_t field) { return (present >> field & 1) != 0; }

std::uint32_t load_half_word(const char* bytes) {
  std::uint32_t half = 0;
  std::memcpy(&half, bytes, sizeof half);
  return half;
}

// Whether a text read is a name of a field or of a list. Names are a few bytes long: two
// overlapping loads compare them for less than a library call costs.
inline bool same_name(std::string_view name, std::string_view text) {
  const std::size_t size = name.size();
  if (size != text.size()) return false;
  const char* const a = name.data();
  const char* const b = text.data();
  if (size > 16) return std::memcmp(a, b, size) == 0;
  if (size >= 8) {
    return text::words::load(a) == text::words::load(b) &&
           text::words::load(a + size - 8) == text::words::load(b + size - 8);
  }
  if (size >= 4) {
    return load_half_word(a) == load_half_word(b) &&
           load_half_word(a + size - 4) == load_half_word(b + size - 4);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// "struct IpcRequest with 5 elements": what a refusal of an array of the wrong length expects.
[[gnu::cold]] std::string with_elements(std::string_view expected, std::size_t count) {
  std::string text(expected);
  text.append(" with ").append(std::to_string(count)).append(" elements");
  return text;
}

// Describes the value at the cursor and refuses it as the wrong type.
[[gnu::cold]] bool fail_invalid_type(Cursor& cursor, std::string_view expected) {
  std::string found;
  if (!describe_value(cursor, found)) return false;
  return cursor.fail(value_message(ValueError::InvalidType, found, expected));
}

// The name comes from the body and may reach a log: it is cut to a bounded length.
[[gnu::cold]] std::string unknown_name_message(std::string_view name,
                                               std::span<const std::string_view> names) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) expected.append(", ");
    expected.append("`").append(names[i]).append("`");
  }
  const std::string_view shown = text::cut_to(name, text::QUOTE_LIMIT);
  std::string quoted(shown);
  text::append_cut_marker(name, shown, quoted);
  return value_message(ValueError::UnknownVariant, quoted, expected);
}

// Reads a name whose opening quote has been consumed.
[[gnu::hot]] bool read_name(Cursor& cursor, std::span<const std::string_view> names,
                            std::size_t& index) {
  std::string_view name;
  if (!cursor.read_string(name)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same_name(names[i], name)) {
      index = i;
      return true;
    }
  }
  return cursor.fail(unknown_name_message(name, names));
}

// The field decoders: each reads one whole value, whose first byte, `first`, is at the cursor.

bool read_text(Cursor& cursor, int first, std::string_view& out) {
  if (first != '"') return fail_invalid_type(cursor, "a string");
  cursor.advance();
  return cursor.read_string(out);
}

// A number read whole that is no unsigned integer.
[[gnu::cold]] bool fail_not_unsigned(Cursor& cursor, const JsonValue& number) {
  const ValueError error =
      number.as_negative() ? ValueError::InvalidValue : ValueError::InvalidType;
  return cursor.fail(value_message(error, describe(number), "u64"));
}

bool read_unsigned(Cursor& cursor, int first, std::uint64_t& out) {
  if (first != '-' && !Cursor::is_digit(first)) return fail_invalid_type(cursor, "u64");
  // A plain integer of the common shape is its significand, as read_number() would make it; any
  // other number is read whole and judged as a value.
  CommonNumber common;
  if (cursor.scan_common_number(common) && !common.parts.is_float && !common.parts.negative) {
    cursor.move_to(common.end);
    out = common.parts.significand;
    return true;
  }
  JsonValue number;
  if (!cursor.read_number(number)) return false;
  const std::optional<std::uint64_t> value = number.as_unsigned();
  if (!value) return fail_not_unsigned(cursor, number);
  out = *value;
  return true;
}

// The object form of a name is a name with a unit value: {"Name":null}, one member only. It is
// rare beside the string form: it is kept out of that one's way.
[[gnu::noinline]] bool read_name_object(Cursor& cursor, std::span<const std::string_view> names,
                                        std::size_t& index) {
  if (!cursor.open_container()) return false;
  if (cursor.peek() != '"') return fail_invalid_type(cursor, "variant identifier");
  cursor.advance();
  if (!read_name(cursor, names, index) || !cursor.read_colon()) return false;
  int next = Cursor::END;
  if (!cursor.peek_value(next)) return false;
  if (next != 'n') return fail_invalid_type(cursor, "unit");
  if (!cursor.read_literal("null")) return false;
  next = cursor.peek();
  // A second member is refused at its first byte, not past it.
  if (next == Cursor::END) return cursor.fail(SyntaxError::EofWhileParsingObject);
  if (next != '}') return cursor.fail(SyntaxError::ExpectedValue);
  cursor.close_container();
  return true;
}

bool read_name_field(Cursor& cursor, int first, std::span<const std::string_view> names,
                     std::size_t& index) {
  if (first == '"') {
    cursor.advance();
    return read_name(cursor, names, index);
  }
  // Any other value, even a valid one, is refused as if no value began there.
  if (first != '{') return cursor.fail_unexpected_byte();
  return read_name_object(cursor, names, index);
}

// Reads the field's value into `member`, its place in the record.
bool read_field(Cursor& cursor, int first, const Field& field, void* member) {
  switch (field.kind) {
    case FieldKind::Text:
      return read_text(cursor, first, *static_cast<std::string_view*>(member));
    case FieldKind::UnsignedNumber:
      return read_unsigned(cursor, first, *static_cast<std::uint64_t*>(member));
    case FieldKind::Name: {
      std::size_t index = 0;
      if (!read_name_field(cursor, first, field.names, index)) return false;
      // The enumeration is one byte (see name_field()).
      const auto byte = static_cast<std::uint8_t>(index);
      std::memcpy(member, &byte, sizeof byte);
      return true;
    }
    case FieldKind::Canonical:
      return write_canonical(cursor, *static_cast<CanonicalText*>(member));
  }
  return false;
}

// Fills a record from the object or array the walk opens. It takes every value inside whole:
// a field's with the field's decoder, an unknown member's by skipping it. The record is one
// container, so what the handler keeps is the record's and frames hold nothing.
class RecordFiller {
 public:
  static constexpr bool BUDGETED = true;
  struct Frame {};

  RecordFiller(Cursor& cursor, std::string_view expected, std::span<const Field> fields,
               std::span<void* const> members)
      : cursor_(cursor), expected_(expected), fields_(fields), members_(members) {}

  Take take(int next) {
    if (!open_) {
      if (next == '{' || next == '[') return Take::Walk;
      fail_invalid_type(cursor_, expected_);
      return Take::Refused;
    }
    const std::size_t field = object_ ? field_ : count_;
    if (field == UNKNOWN_FIELD) return skip_value(cursor_) ? Take::Whole : Take::Refused;
    return read_field(cursor_, next, fields_[field], members_[field]) ? Take::Whole : Take::Refused;
  }
  Frame open(bool object) {
    open_ = true;
    object_ = object;
    return {};
  }
  bool close(bool object, Frame) {
    if (!object) {
      if (count_ == fields_.size()) return true;
      return cursor_.fail(value_message(ValueError::InvalidLength, std::to_string(count_),
                                        with_elements(expected_, fields_.size())));
    }
    const std::uint64_t every_field = fields_.size() == MAX_RECORD_FIELDS
                                          ? ~std::uint64_t{0}
                                          : (std::uint64_t{1} << fields_.size()) - 1;
    if (present_ == every_field) return true;
    for (std::size_t field = 0; field < fields_.size(); ++field) {
      if (!has_field(present_, field)) {
        return cursor_.fail(value_message(ValueError::MissingField, fields_[field].name));
      }
    }
    return true;
  }
  bool full(Frame) const { return count_ == fields_.size(); }
  bool key(Frame) {
    std::string_view key;
    if (!cursor_.read_string(key)) return false;
    field_ = find_field(key);
    if (field_ == UNKNOWN_FIELD) return true;
    if (has_field(present_, field_)) {
      cursor_.peek();  // the refusal lies past the white space after the key
      return cursor_.fail(value_message(ValueError::DuplicateField, key));
    }
    present_ |= std::uint64_t{1} << field_;
    return true;
  }
  void separator() {}
  void end_element(Frame) { ++count_; }
  void end_member(Frame) {}

 private:
  // Members mostly come in the fields' declared order: the search begins after the field found
  // last, so that most keys are compared once.
  std::size_t find_field(std::string_view key) {
    std::size_t field = next_;
    for (std::size_t tried = 0; tried < fields_.size(); ++tried) {
      const std::size_t after = field + 1 == fields_.size() ? 0 : field + 1;
      if (same_name(fields_[field].name, key)) {
        next_ = after;
        return field;
      }
      field = after;
    }
    return UNKNOWN_FIELD;
  }

  Cursor& cursor_;
  std::string_view expected_;
  std::span<const Field> fields_;
  std::span<void* const> members_;  // where each field's value goes
  bool open_ = false;
  bool object_ = false;
  std::size_t field_ = UNKNOWN_FIELD;  // the object form's field whose value comes next
  std::size_t next_ = 0;               // where the search for the next key's field begins
  std::size_t count_ = 0;              // the array form's elements read
  std::uint64_t present_ = 0;          // the object form's fields read
};

bool is_required(const ValueField& field) { return field.kind != ValueFieldKind::OptionalText; }

// Takes the field's value into its place in the record, copying the text.
Result<void> take_field(const JsonValue& value, const ValueField& field, void* member) {
  const std::optional<std::string_view> text = value.as_string();
  switch (field.kind) {
    case ValueFieldKind::Text:
      if (!text) break;
      *static_cast<std::string*>(member) = *text;
      return {};
    case ValueFieldKind::OptionalText:
      if (value.is_null()) {
        static_cast<std::optional<std::string>*>(member)->reset();
        return {};
      }
      if (!text) break;
      static_cast<std::optional<std::string>*>(member)->emplace(*text);
      return {};
  }
  return vesk_service::fail(value_message(ValueError::InvalidType, describe(value), "a string"));
}

// The refusal of a record, once reading has stopped at its error.
[[gnu::cold]] Result<void> refuse(const Cursor& cursor) {
  return vesk_service::fail(cursor.error().description());
}

}  // namespace

[[gnu::hot]] Result<void> read_fields(std::string_view body, memory::Arena& arena,
                                      std::string_view expected, std::span<const Field> fields,
                                      std::span<void* const> members) {
  Cursor cursor(body, arena);
  RecordFiller filler(cursor, expected, fields, members);
  if (!walk(cursor, filler) || !cursor.finish()) return refuse(cursor);
  return {};
}

Result<void> decode_fields(const JsonValue& value, std::string_view expected,
                           std::span<const ValueField> fields, std::span<void* const> members) {
  if (const std::optional<JsonObject> object = value.as_object()) {
    std::uint64_t present = 0;
    for (const JsonMember& member : *object) {
      for (std::size_t field = 0; field < fields.size(); ++field) {
        if (member.key != fields[field].name) continue;
        Result<void> taken = take_field(member.value, fields[field], members[field]);
        if (!taken.ok()) return taken;
        present |= std::uint64_t{1} << field;
      }
    }
    for (std::size_t field = 0; field < fields.size(); ++field) {
      if (is_required(fields[field]) && !has_field(present, field)) {
        return vesk_service::fail(value_message(ValueError::MissingField, fields[field].name));
      }
    }
    return {};
  }
  if (const std::optional<JsonArray> elements = value.as_array()) {
    for (std::size_t field = 0; field < fields.size(); ++field) {
      if (field < elements->size()) {
        Result<void> taken = take_field((*elements)[field], fields[field], members[field]);
        if (!taken.ok()) return taken;
      } else if (is_required(fields[field])) {
        return vesk_service::fail(value_message(ValueError::InvalidLength,
                                                std::to_string(elements->size()),
                                                with_elements(expected, fields.size())));
      }
    }
    if (elements->size() > fields.size()) {
      return vesk_service::fail(value_message(
          ValueError::InvalidLength, std::to_string(elements->size()), "fewer elements in array"));
    }
    return {};
  }
  return vesk_service::fail(value_message(ValueError::InvalidType, describe(value), expected));
}

}  // namespace vesk_service::json
