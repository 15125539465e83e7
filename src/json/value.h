// JsonValue: a JSON value whose numbers keep their kind and whose objects hold unique keys in
// ascending byte order. A plain value that owns everything inside it; copies are deep. No shared
// state: any thread may use its own values.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vesk_service::json {

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// Members sorted by key as unsigned bytes (a prefix sorts first); each key appears once.
class JsonObject {
 public:
  using const_iterator = std::vector<JsonMember>::const_iterator;

  JsonObject();
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  // Takes members in any order; where a key repeats, its last value wins. Costs one linear
  // check when the keys already ascend, otherwise one stable sort.
  static JsonObject from_members(std::vector<JsonMember> members);

  // Adds the member, or replaces the value when the key is present.
  void insert(std::string key, JsonValue value);
  const JsonValue* find(std::string_view key) const;

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const JsonObject& left, const JsonObject& right);

 private:
  std::vector<JsonMember> members_;
};

// In the order of JsonValue's alternatives, so that the variant's index is the kind.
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

template <class T>
concept NonBoolInteger = std::integral<T> && !std::same_as<T, bool>;

class JsonValue {
 public:
  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}                 // NOLINT(google-explicit-constructor)
  JsonValue(bool boolean) noexcept : data_(boolean) {}  // NOLINT
  JsonValue(std::uint64_t number) noexcept : data_(number) {}  // NOLINT
  JsonValue(double number) noexcept : data_(number) {}         // NOLINT
  JsonValue(std::string text);                                 // NOLINT
  JsonValue(std::string_view text);                            // NOLINT
  JsonValue(const char* text);                                 // NOLINT
  JsonValue(JsonArray array);                                  // NOLINT
  JsonValue(JsonObject object);                                // NOLINT

  // Any other integer type: a negative number becomes the negative kind, zero and above the
  // unsigned kind, so the kinds never overlap.
  template <NonBoolInteger T>
  JsonValue(T number) noexcept : data_(integer_data(number)) {}  // NOLINT

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept = default;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept = default;
  ~JsonValue() = default;

  JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
  bool is_null() const { return kind() == JsonKind::Null; }

  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_unsigned() const;
  std::optional<std::int64_t> as_negative() const;
  std::optional<double> as_float() const;
  const std::string* as_string() const;
  const JsonArray* as_array() const;
  JsonArray* as_array();
  const JsonObject* as_object() const;
  JsonObject* as_object();

  // Same kind and same value; floats compare by bit pattern, so -0.0 differs from 0.0.
  friend bool operator==(const JsonValue& left, const JsonValue& right);

 private:
  // Strings, arrays and objects live behind a pointer, so that a value takes 16 bytes: a
  // 10 MiB body holds hundreds of thousands of values, and most of them are numbers.
  template <class T>
  using Box = std::unique_ptr<T>;
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                            Box<std::string>, Box<JsonArray>, Box<JsonObject>>;

  static Data copy_of(const Data& data);

  template <NonBoolInteger T>
  static Data integer_data(T number) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (number < 0) return Data(std::in_place_type<std::int64_t>, number);
    }
    return Data(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(number));
  }

  Data data_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// The text that names a value in a type error: null, boolean `true`, integer `-5`,
// floating point `1.0`, string "a\tb", sequence, map.
std::string describe(const JsonValue& value);

inline JsonObject::JsonObject() = default;
inline JsonObject::JsonObject(const JsonObject& other) = default;
inline JsonObject::JsonObject(JsonObject&& other) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject& other) = default;
inline JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
inline JsonObject::~JsonObject() = default;

inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }

}  // namespace vesk_service::json
