#include "json/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <numeric>

#include "json/writer.h"
#include "text/escape.h"
#include "text/utf8.h"

namespace vesk_service::json {
namespace {

// Objects up to this size are sorted in place by insertion.
constexpr std::size_t SMALL_OBJECT = 16;

}  // namespace

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
  JsonObject object;
  // Keys written by a canonical encoder already ascend: then nothing moves.
  const bool ascending =
      std::adjacent_find(members.begin(), members.end(), [](const auto& left, const auto& right) {
        return !(left.key < right.key);
      }) == members.end();
  if (ascending) {
    object.members_ = std::move(members);
    return object;
  }
  if (members.size() <= SMALL_OBJECT) {
    // Most objects are small: a stable insertion sort in place needs no second allocation.
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!(members[i].key < members[i - 1].key)) continue;
      JsonMember moving = std::move(members[i]);
      std::size_t j = i;
      for (; j > 0 && moving.key < members[j - 1].key; --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(moving);
    }
    // Of each run of equal keys, the last arrived last: keep it alone.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
    object.members_ = std::move(members);
    return object;
  }
  // Sort positions rather than members, so that each member moves once. Stable, so equal keys
  // keep their order of arrival and the last of each run is the one that came last.
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&members](std::size_t left, std::size_t right) {
    return members[left].key < members[right].key;
  });
  object.members_.reserve(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    JsonMember& member = members[order[i]];
    if (i + 1 < order.size() && members[order[i + 1]].key == member.key) continue;
    object.members_.push_back(std::move(member));
  }
  return object;
}

void JsonObject::insert(std::string key, JsonValue value) {
  // Replies are built in key order more often than not: appending is the fast path.
  if (members_.empty() || members_.back().key < key) {
    members_.push_back(JsonMember{std::move(key), std::move(value)});
    return;
  }
  auto place = std::lower_bound(
      members_.begin(), members_.end(), key,
      [](const JsonMember& member, const std::string& wanted) { return member.key < wanted; });
  if (place != members_.end() && place->key == key) {
    place->value = std::move(value);
    return;
  }
  members_.insert(place, JsonMember{std::move(key), std::move(value)});
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto place = std::lower_bound(
      members_.begin(), members_.end(), key,
      [](const JsonMember& member, std::string_view wanted) { return member.key < wanted; });
  if (place == members_.end() || place->key != key) return nullptr;
  return &place->value;
}

bool operator==(const JsonObject& left, const JsonObject& right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](const JsonMember& a, const JsonMember& b) {
                      return a.key == b.key && a.value == b.value;
                    });
}

JsonValue::JsonValue(std::string text) : data_(std::make_unique<std::string>(std::move(text))) {}
JsonValue::JsonValue(std::string_view text) : data_(std::make_unique<std::string>(text)) {}
JsonValue::JsonValue(const char* text) : data_(std::make_unique<std::string>(text)) {}
JsonValue::JsonValue(JsonArray array) : data_(std::make_unique<JsonArray>(std::move(array))) {}
JsonValue::JsonValue(JsonObject object) : data_(std::make_unique<JsonObject>(std::move(object))) {}

JsonValue::JsonValue(const JsonValue& other) : data_(copy_of(other.data_)) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) data_ = copy_of(other.data_);
  return *this;
}

JsonValue::Data JsonValue::copy_of(const Data& data) {
  return std::visit(
      [](const auto& alternative) -> Data {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, Box<std::string>> || std::is_same_v<T, Box<JsonArray>> ||
                      std::is_same_v<T, Box<JsonObject>>) {
          return std::make_unique<typename T::element_type>(*alternative);
        } else {
          return alternative;
        }
      },
      data);
}

std::optional<bool> JsonValue::as_bool() const {
  if (const bool* boolean = std::get_if<bool>(&data_)) return *boolean;
  return std::nullopt;
}

std::optional<std::uint64_t> JsonValue::as_unsigned() const {
  if (const std::uint64_t* number = std::get_if<std::uint64_t>(&data_)) return *number;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::as_negative() const {
  if (const std::int64_t* number = std::get_if<std::int64_t>(&data_)) return *number;
  return std::nullopt;
}

std::optional<double> JsonValue::as_float() const {
  if (const double* number = std::get_if<double>(&data_)) return *number;
  return std::nullopt;
}

namespace {

// The boxed alternative's content, or nullptr for another kind.
template <class T, class Data>
T* unbox(Data& data) {
  const auto* box = std::get_if<std::unique_ptr<T>>(&data);
  return box != nullptr ? box->get() : nullptr;
}

}  // namespace

const std::string* JsonValue::as_string() const { return unbox<std::string>(data_); }
const JsonArray* JsonValue::as_array() const { return unbox<JsonArray>(data_); }
JsonArray* JsonValue::as_array() { return unbox<JsonArray>(data_); }
const JsonObject* JsonValue::as_object() const { return unbox<JsonObject>(data_); }
JsonObject* JsonValue::as_object() { return unbox<JsonObject>(data_); }

bool operator==(const JsonValue& left, const JsonValue& right) {
  if (left.kind() != right.kind()) return false;
  switch (left.kind()) {
    case JsonKind::Null:
      return true;
    case JsonKind::Boolean:
      return *left.as_bool() == *right.as_bool();
    case JsonKind::UnsignedInteger:
      return *left.as_unsigned() == *right.as_unsigned();
    case JsonKind::NegativeInteger:
      return *left.as_negative() == *right.as_negative();
    case JsonKind::Float:
      return std::bit_cast<std::uint64_t>(*left.as_float()) ==
             std::bit_cast<std::uint64_t>(*right.as_float());
    case JsonKind::String:
      return *left.as_string() == *right.as_string();
    case JsonKind::Array:
      return *left.as_array() == *right.as_array();
    case JsonKind::Object:
      return *left.as_object() == *right.as_object();
  }
  return false;
}

namespace {

// The string part of describe(): the text between double quotes with the characters that are
// not printable escaped, cut to a bounded length since the text comes from a request.
void append_string_description(std::string_view content, std::string& out) {
  const std::string_view shown = text::cut_to(content, text::QUOTE_LIMIT);
  std::string_view rest = shown;
  out.push_back('"');
  while (!rest.empty()) {
    const text::Utf8Step step = text::decode_utf8(rest);
    if (!step.valid) {
      // Not UTF-8: show the bytes themselves rather than guess a character.
      text::append_byte_escapes(rest.substr(0, step.length), out);
    } else {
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
    rest.remove_prefix(step.length);
  }
  out.push_back('"');
  text::append_cut_marker(content, shown, out);
}

}  // namespace

std::string describe(const JsonValue& value) {
  std::string text;
  char digits[24];
  switch (value.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::UnsignedInteger: {
      auto [end, error] = std::to_chars(digits, digits + sizeof digits, *value.as_unsigned());
      (void)error;  // 24 bytes hold any 64-bit number
      text.append("integer `").append(digits, end).push_back('`');
      return text;
    }
    case JsonKind::NegativeInteger: {
      auto [end, error] = std::to_chars(digits, digits + sizeof digits, *value.as_negative());
      (void)error;
      text.append("integer `").append(digits, end).push_back('`');
      return text;
    }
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
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return text;
}

}  // namespace vesk_service::json
