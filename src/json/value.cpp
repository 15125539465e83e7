#include "json/value.h"

#include <algorithm>
#include <bit>
#include <charconv>

#include "json/writer.h"
#include "text/escape.h"
#include "text/utf8.h"

namespace vesk_service::json {
namespace {

bool key_less(std::string_view left, std::string_view right) {
  return compare_keys(left, right) < 0;
}

}  // namespace

const JsonValue* JsonObject::find(std::string_view key) const {
  const JsonMember* place = std::lower_bound(
      begin(), end(), key,
      [](const JsonMember& member, std::string_view wanted) { return member.key < wanted; });
  if (place == end() || place->key != key) return nullptr;
  return &place->value;
}

bool keys_ascend(std::span<const JsonMember> members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!key_less(members[i - 1].key, members[i].key)) return false;
  }
  return true;
}

std::size_t sort_members(std::span<const JsonMember> members, std::uint32_t* order,
                         JsonMember* out) {
  std::size_t kept = 0;
  visit_in_key_order(members, order, [&](const JsonMember& member) { out[kept++] = member; });
  return kept;
}

JsonValue make_string(Arena& arena, std::string_view text) { return arena.copy(text); }

JsonValue make_array(Arena& arena, std::span<const JsonValue> elements) {
  auto* copy = arena.allocate<JsonValue>(elements.size());
  std::copy(elements.begin(), elements.end(), copy);
  return JsonArray(copy, elements.size());
}

JsonValue make_array(Arena& arena, std::initializer_list<JsonValue> elements) {
  return make_array(arena, std::span<const JsonValue>(elements.begin(), elements.size()));
}

JsonValue make_object(Arena& arena, std::span<const JsonMember> members) {
  auto* copy = arena.allocate<JsonMember>(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    copy[i] = JsonMember{arena.copy(members[i].key), members[i].value};
  }
  if (keys_ascend({copy, members.size()})) return JsonObject(copy, members.size());
  auto* sorted = arena.allocate<JsonMember>(members.size());
  auto* order = arena.allocate<std::uint32_t>(members.size());
  const std::size_t kept = sort_members({copy, members.size()}, order, sorted);
  return JsonObject(sorted, kept);
}

JsonValue make_object(Arena& arena, std::initializer_list<JsonMember> members) {
  return make_object(arena, std::span<const JsonMember>(members.begin(), members.size()));
}

bool operator==(const JsonValue& left, const JsonValue& right) {
  if (left.kind() != right.kind()) return false;
  switch (left.kind()) {
    case JsonKind::Null:
      return true;
    case JsonKind::Boolean:
      return left.boolean_ == right.boolean_;
    case JsonKind::UnsignedInteger:
    case JsonKind::NegativeInteger:
      return left.unsigned_ == right.unsigned_;
    case JsonKind::Float:
      return std::bit_cast<std::uint64_t>(left.float_) ==
             std::bit_cast<std::uint64_t>(right.float_);
    case JsonKind::String:
      return *left.as_string() == *right.as_string();
    case JsonKind::Array: {
      const JsonArray a = *left.as_array();
      const JsonArray b = *right.as_array();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case JsonKind::Object: {
      const JsonObject a = *left.as_object();
      const JsonObject b = *right.as_object();
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const JsonMember& x, const JsonMember& y) {
                          return x.key == y.key && x.value == y.value;
                        });
    }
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
