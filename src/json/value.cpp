/*
 * Implements lookup, building and equality for values. Every object is held sorted by
 * compare_keys() with unique keys, so find() can search by halves and equality can pair members in
 * order. make_object() copies members and keys into the arena and keeps them as they stand when
 * keys already ascend; otherwise it sorts them by position, keeping only the last value of a
 * repeated key.
 */
#include "json/value.h"

#include <algorithm>
#include <bit>

namespace vesk_service::json {
namespace {

bool key_less(std::string_view left, std::string_view right) {
  return compare_keys(left, right) < 0;
}

}  // namespace

// lower_bound() returns the first member whose key is not below the wanted one; a miss lands on
// end() or on a greater key, hence the equality test.
const JsonValue* JsonObject::find(std::string_view key) const {
  const JsonMember* place =
      std::lower_bound(begin(), end(), key, [](const JsonMember& member, std::string_view wanted) {
        return key_less(member.key, wanted);
      });
  if (place == end() || place->key != key) return nullptr;
  return &place->value;
}

[[gnu::hot]] bool keys_ascend(std::span<const JsonMember> members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    // Strict: two equal adjacent keys fail too, so a repeated key sends make_object() to the
    // sorting path, which drops all but the last.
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

JsonValue make_string(memory::Arena& arena, std::string_view text) { return arena.copy(text); }

JsonValue make_array(memory::Arena& arena, std::span<const JsonValue> elements) {
  auto* copy = arena.allocate<JsonValue>(elements.size());
  std::copy(elements.begin(), elements.end(), copy);
  return JsonArray(copy, elements.size());
}

JsonValue make_array(memory::Arena& arena, std::initializer_list<JsonValue> elements) {
  return make_array(arena, std::span<const JsonValue>(elements.begin(), elements.size()));
}

[[gnu::hot]] JsonValue make_object(memory::Arena& arena, std::span<const JsonMember> members) {
  auto* copy = arena.allocate<JsonMember>(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    copy[i] = JsonMember{arena.copy(members[i].key), members[i].value};
  }
  // Example: keys "b", "a", "b" do not ascend; the sort yields "a" and the later "b", so kept is
  // 2.
  if (keys_ascend({copy, members.size()})) return JsonObject(copy, members.size());
  auto* sorted = arena.allocate<JsonMember>(members.size());
  // Room for positions, which visit_in_key_order() only uses above SMALL_OBJECT members.
  auto* order = arena.allocate<std::uint32_t>(members.size());
  const std::size_t kept = sort_members({copy, members.size()}, order, sorted);
  // Only the first `kept` members of `sorted` form the object; with repeated keys the rest of the
  // run stays unused.
  return JsonObject(sorted, kept);
}

JsonValue make_object(memory::Arena& arena, std::initializer_list<JsonMember> members) {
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
      // Both integer kinds hold their bits in unsigned_, and the kinds were compared first, so
      // this compares like with like.
      return left.unsigned_ == right.unsigned_;
    case JsonKind::Float:
      // By bits, a NaN equals a NaN with the same pattern.
      return std::bit_cast<std::uint64_t>(left.float_) ==
             std::bit_cast<std::uint64_t>(right.float_);
    case JsonKind::String:
      return *left.as_string() == *right.as_string();
    case JsonKind::Array: {
      const JsonArray a = *left.as_array();
      const JsonArray b = *right.as_array();
      // The four-iterator form returns false on differing sizes before comparing elements, each by
      // this operator in turn.
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case JsonKind::Object: {
      const JsonObject a = *left.as_object();
      const JsonObject b = *right.as_object();
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const JsonMember& x, const JsonMember& y) {
                          // Sorted unique keys mean equal objects hold their members in the same
                          // order, so pairing them by position is enough.
                          return x.key == y.key && x.value == y.value;
                        });
    }
  }
  return false;
}

}  // namespace vesk_service::json
