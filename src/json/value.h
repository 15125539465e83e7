// JsonValue: a JSON value whose numbers keep their kind and whose objects hold unique keys in
// ascending byte order. A 16-byte handle: numbers, booleans and null are held in it; strings,
// arrays and objects are runs in an Arena, borrowed under the rule arena.h states. Copying a
// handle copies no content. Values are never changed once made; any thread may read them.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "memory/arena.h"

namespace vesk_service::json {

class JsonValue;
struct JsonMember;

// In the order the writer and describe() (decode_error.h) list them.
enum class JsonKind : std::uint8_t {
  Null,
  Boolean,
  UnsignedInteger,
  NegativeInteger,  // always below zero
  Float,
  String,
  Array,
  Object,
};

// The elements of an array: a view of a run in an arena.
class JsonArray {
 public:
  JsonArray() = default;
  JsonArray(const JsonValue* elements, std::size_t size) : elements_(elements), size_(size) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const JsonValue& operator[](std::size_t index) const;
  const JsonValue* begin() const { return elements_; }
  const JsonValue* end() const;

 private:
  const JsonValue* elements_ = nullptr;
  std::size_t size_ = 0;
};

// The members of an object, sorted by key as unsigned bytes (a prefix sorts first); each key
// appears once. A view of a run in an arena.
class JsonObject {
 public:
  JsonObject() = default;
  JsonObject(const JsonMember* members, std::size_t size) : members_(members), size_(size) {}

  const JsonValue* find(std::string_view key) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const JsonMember* begin() const { return members_; }
  const JsonMember* end() const;

 private:
  const JsonMember* members_ = nullptr;
  std::size_t size_ = 0;
};

template <class T>
concept NonBoolInteger = std::integral<T> && !std::same_as<T, bool>;

class JsonValue {
 public:
  constexpr JsonValue() noexcept : unsigned_(0) {}
  constexpr JsonValue(std::nullptr_t) noexcept : JsonValue() {}  // NOLINT
  constexpr JsonValue(bool boolean) noexcept                     // NOLINT
      : boolean_(boolean), kind_(JsonKind::Boolean) {}
  constexpr JsonValue(std::uint64_t number) noexcept  // NOLINT
      : unsigned_(number), kind_(JsonKind::UnsignedInteger) {}
  constexpr JsonValue(double number) noexcept : float_(number), kind_(JsonKind::Float) {}  // NOLINT
  // Any other integer type: a negative number becomes the negative kind, zero and above the
  // unsigned kind, so the kinds never overlap.
  template <NonBoolInteger T>
  constexpr JsonValue(T number) noexcept
      : unsigned_(static_cast<std::uint64_t>(number)) {  // NOLINT
    kind_ = JsonKind::UnsignedInteger;
    if constexpr (std::is_signed_v<T>) {
      if (number < 0) kind_ = JsonKind::NegativeInteger;
    }
  }
  // Borrows the text, which must outlive the value: a literal, or text in the value's arena
  // (make_string() copies it there).
  constexpr JsonValue(std::string_view text) noexcept  // NOLINT
      : text_(text.data()),
        size_(static_cast<std::uint32_t>(text.size())),
        kind_(JsonKind::String) {}
  constexpr JsonValue(const char* text) noexcept : JsonValue(std::string_view(text)) {}  // NOLINT
  // A std::string's text would be borrowed from a string that may die first: use make_string().
  JsonValue(const std::string& text) = delete;
  JsonValue(JsonArray array) noexcept  // NOLINT
      : elements_(array.begin()),
        size_(static_cast<std::uint32_t>(array.size())),
        kind_(JsonKind::Array) {}
  JsonValue(JsonObject object) noexcept  // NOLINT
      : members_(object.begin()),
        size_(static_cast<std::uint32_t>(object.size())),
        kind_(JsonKind::Object) {}

  JsonKind kind() const { return kind_; }
  bool is_null() const { return kind_ == JsonKind::Null; }

  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_unsigned() const;
  std::optional<std::int64_t> as_negative() const;
  std::optional<double> as_float() const;
  std::optional<std::string_view> as_string() const;
  std::optional<JsonArray> as_array() const;
  std::optional<JsonObject> as_object() const;

  // Same kind and same value; floats compare by bit pattern, so -0.0 differs from 0.0.
  friend bool operator==(const JsonValue& left, const JsonValue& right);

 private:
  union {
    bool boolean_;
    std::uint64_t unsigned_;
    double float_;
    const char* text_;
    const JsonValue* elements_;
    const JsonMember* members_;
  };
  std::uint32_t size_ = 0;  // of a string, array or object; a body is at most 10 MiB
  JsonKind kind_ = JsonKind::Null;
};

static_assert(sizeof(JsonValue) == 16);
static_assert(std::is_trivially_copyable_v<JsonValue>);

struct JsonMember {
  std::string_view key;
  JsonValue value;
};

// Inline: the writer and the decoders ask these for every value.
inline std::optional<bool> JsonValue::as_bool() const {
  if (kind_ == JsonKind::Boolean) return boolean_;
  return std::nullopt;
}
inline std::optional<std::uint64_t> JsonValue::as_unsigned() const {
  if (kind_ == JsonKind::UnsignedInteger) return unsigned_;
  return std::nullopt;
}
inline std::optional<std::int64_t> JsonValue::as_negative() const {
  if (kind_ == JsonKind::NegativeInteger) return static_cast<std::int64_t>(unsigned_);
  return std::nullopt;
}
inline std::optional<double> JsonValue::as_float() const {
  if (kind_ == JsonKind::Float) return float_;
  return std::nullopt;
}
inline std::optional<std::string_view> JsonValue::as_string() const {
  if (kind_ == JsonKind::String) return std::string_view(text_, size_);
  return std::nullopt;
}
inline std::optional<JsonArray> JsonValue::as_array() const {
  if (kind_ == JsonKind::Array) return JsonArray(elements_, size_);
  return std::nullopt;
}
inline std::optional<JsonObject> JsonValue::as_object() const {
  if (kind_ == JsonKind::Object) return JsonObject(members_, size_);
  return std::nullopt;
}

inline const JsonValue& JsonArray::operator[](std::size_t index) const { return elements_[index]; }
inline const JsonValue* JsonArray::end() const { return elements_ + size_; }
inline const JsonMember* JsonObject::end() const { return members_ + size_; }

// Builders for the values the service makes itself; each copies into `arena`.
JsonValue make_string(memory::Arena& arena, std::string_view text);
JsonValue make_array(memory::Arena& arena, std::span<const JsonValue> elements);
JsonValue make_array(memory::Arena& arena, std::initializer_list<JsonValue> elements);
// Members in any order; where a key repeats, its last value wins. Keys are copied too.
JsonValue make_object(memory::Arena& arena, std::span<const JsonMember> members);
JsonValue make_object(memory::Arena& arena, std::initializer_list<JsonMember> members);

// The object rule, shared by the reader and make_object(). Whether each key is above the one
// before it, as the canonical form writes them: then the members are an object as they stand.
bool keys_ascend(std::span<const JsonMember> members);
// The order of keys in an object: unsigned byte order, a prefix first. Negative, zero or
// positive as left comes before, equals or comes after right. Keys are mostly a few bytes long:
// a plain loop beats a library call there.
inline int compare_keys(std::string_view left, std::string_view right) {
  const std::size_t common = left.size() < right.size() ? left.size() : right.size();
  for (std::size_t i = 0; i < common; ++i) {
    const auto a = static_cast<unsigned char>(left[i]);
    const auto b = static_cast<unsigned char>(right[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return left.size() < right.size() ? -1 : (left.size() > right.size() ? 1 : 0);
}
// Objects up to this size are sorted by insertion, on the stack.
inline constexpr std::size_t SMALL_OBJECT = 16;
// Hands `visit` the items (anything with a `key`) in key order, only the last of each run of
// equal keys: the one that arrived last, which is the one an object keeps. Positions are sorted
// rather than items, so that each item is touched once; `order` is room for items.size()
// positions when there are more than SMALL_OBJECT, otherwise unused.
template <class Item, class Visit>
void visit_in_key_order(std::span<const Item> items, std::uint32_t* order, Visit&& visit) {
  const std::size_t count = items.size();
  std::uint32_t small[SMALL_OBJECT];
  std::uint32_t* const positions = count <= SMALL_OBJECT ? small : order;
  for (std::size_t i = 0; i < count; ++i) positions[i] = static_cast<std::uint32_t>(i);
  const auto before = [&items](std::uint32_t left, std::uint32_t right) {
    const int compared = compare_keys(items[left].key, items[right].key);
    return compared < 0 || (compared == 0 && left < right);
  };
  if (count <= SMALL_OBJECT) {
    // Most objects are small: a stable insertion sort beats a library sort there.
    for (std::size_t i = 1; i < count; ++i) {
      const std::uint32_t moving = positions[i];
      std::size_t j = i;
      for (; j > 0 && before(moving, positions[j - 1]); --j) positions[j] = positions[j - 1];
      positions[j] = moving;
    }
  } else {
    std::sort(positions, positions + count, before);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Item& item = items[positions[i]];
    if (i + 1 < count && items[positions[i + 1]].key == item.key) continue;
    visit(item);
  }
}
// Writes the members to `out` in key order, only the last of each repeated key, and returns how
// many it wrote; `order` as for visit_in_key_order().
std::size_t sort_members(std::span<const JsonMember> members, std::uint32_t* order,
                         JsonMember* out);

}  // namespace vesk_service::json
