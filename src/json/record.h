// Records: a type read from JSON field by field, declared once as a constant list of named
// fields, each with a decoder of its own. From a body (read_record() in reader.h) a record is an
// object, its members in any order, unknown ones skipped and each field given once, or an array
// of its fields in their declared order; from a value already read (decode_record() here) the
// same, with refusals that carry no position. Decoding is pure: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/value.h"
#include "json/writer.h"
#include "result.h"

namespace vesk_service::json {

// Where a field's value goes: the address of its data member in `record`, an object of the
// record type the field belongs to. Decoded values are written there in place.
using MemberAt = void* (*)(void* record);

// How a field of a record read from a body is decoded, and the type of its data member.
enum class FieldKind : std::uint8_t {
  Text,            // a string: std::string_view, borrowed from the body or the arena
  UnsignedNumber,  // an integer from 0 to 2^64 - 1: std::uint64_t
  Name,            // one of `names`, as "Name" or {"Name":null}: an enum of one byte, its index
  Canonical,       // any value, as its canonical encoding (see writer.h): CanonicalText
};

struct Field {
  std::string_view name;  // the member's key in the object form
  FieldKind kind;
  MemberAt at;
  std::span<const std::string_view> names = {};  // what a Name field chooses from
};

// A record reader keeps one bit for each field it has read.
inline constexpr std::size_t MAX_RECORD_FIELDS = 64;

// A record's fields, at most MAX_RECORD_FIELDS, in the element order of its array form.
// `expected` names the record in refusals: "invalid type: null, expected struct IpcRequest". The
// record is default-initialised before it is read, so each of its members needs an initial value.
template <class Record>
struct RecordFields {
  using RecordType = Record;
  std::string_view expected;
  std::span<const Field> fields;
};

// How a field of a record decoded from a value is taken, and the type of its data member.
enum class ValueFieldKind : std::uint8_t {
  Text,          // a string: std::string, a copy
  OptionalText,  // a string, null or nothing: std::optional<std::string>, a copy
};

struct ValueField {
  std::string_view name;
  ValueFieldKind kind;
  MemberAt at;
};

// A record decoded from a value: as RecordFields.
template <class Record>
struct ValueRecordFields {
  using RecordType = Record;
  std::string_view expected;
  std::span<const ValueField> fields;
};

namespace field {

template <class Member>
struct MemberOf;
template <class Record, class Type>
struct MemberOf<Type Record::*> {
  using RecordType = Record;
  using FieldType = Type;
};
template <auto MEMBER>
using TypeOf = typename MemberOf<decltype(MEMBER)>::FieldType;

template <auto MEMBER>
void* at(void* record) {
  return &(static_cast<typename MemberOf<decltype(MEMBER)>::RecordType*>(record)->*MEMBER);
}

// The places of RECORD's fields in `record`. RECORD is a constant, so each field's locator is
// known where it is called and the call folds into an address: no field costs a call of its own
// while a record is read.
template <const auto& RECORD>
auto places_in(typename std::remove_cvref_t<decltype(RECORD)>::RecordType& record) {
  constexpr std::size_t COUNT = RECORD.fields.size();
  static_assert(COUNT <= MAX_RECORD_FIELDS);
  std::array<void*, COUNT> places;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((places[I] = RECORD.fields[I].at(&record)), ...);
  }
  (std::make_index_sequence<COUNT>());
  return places;
}

}  // namespace field

// The fields, each for one data member: `text_field<&Request::id>("id")`.

template <auto MEMBER>
constexpr Field text_field(std::string_view name) {
  static_assert(std::is_same_v<field::TypeOf<MEMBER>, std::string_view>);
  return Field{name, FieldKind::Text, &field::at<MEMBER>};
}

template <auto MEMBER>
constexpr Field unsigned_field(std::string_view name) {
  static_assert(std::is_same_v<field::TypeOf<MEMBER>, std::uint64_t>);
  return Field{name, FieldKind::UnsignedNumber, &field::at<MEMBER>};
}

// The enumerators are `names`, in order.
template <auto MEMBER>
constexpr Field name_field(std::string_view name, std::span<const std::string_view> names) {
  using Enum = field::TypeOf<MEMBER>;
  static_assert(std::is_enum_v<Enum> && std::is_same_v<std::underlying_type_t<Enum>, std::uint8_t>);
  return Field{name, FieldKind::Name, &field::at<MEMBER>, names};
}

template <auto MEMBER>
constexpr Field canonical_field(std::string_view name) {
  static_assert(std::is_same_v<field::TypeOf<MEMBER>, CanonicalText>);
  return Field{name, FieldKind::Canonical, &field::at<MEMBER>};
}

template <auto MEMBER>
constexpr ValueField owned_text_field(std::string_view name) {
  static_assert(std::is_same_v<field::TypeOf<MEMBER>, std::string>);
  return ValueField{name, ValueFieldKind::Text, &field::at<MEMBER>};
}

// None when the field is absent or null.
template <auto MEMBER>
constexpr ValueField owned_optional_text_field(std::string_view name) {
  static_assert(std::is_same_v<field::TypeOf<MEMBER>, std::optional<std::string>>);
  return ValueField{name, ValueFieldKind::OptionalText, &field::at<MEMBER>};
}

// decode_record()'s untyped core: decodes value into the record whose fields' places are
// `members`, in the order of `fields`.
Result<void> decode_fields(const JsonValue& value, std::string_view expected,
                           std::span<const ValueField> fields, std::span<void* const> members);

// Decodes value into a new record of the type RECORD (a ValueRecordFields) declares. Members are
// met in the value's key order, so of several bad members the one whose key sorts first is
// refused. An array may leave out optional fields where no required one follows; one with more
// elements than fields is refused once those have been decoded.
template <const auto& RECORD>
auto decode_record(const JsonValue& value)
    -> Result<typename std::remove_cvref_t<decltype(RECORD)>::RecordType> {
  typename std::remove_cvref_t<decltype(RECORD)>::RecordType out;
  const auto places = field::places_in<RECORD>(out);
  Result<void> decoded = decode_fields(value, RECORD.expected, RECORD.fields, places);
  if (!decoded.ok()) return fail(decoded.error());
  return out;
}

}  // namespace vesk_service::json
