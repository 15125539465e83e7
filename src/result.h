// The one result type: an operation returns its value or a failure text ("context: cause").
// Plain value type; safe to move between threads like any other value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk_service {

// A failure text on its way into a Result; keeps construction unambiguous when T is a string.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// Joins a fixed context and the underlying cause: "Read frame: frame too large".
inline std::string with_context(std::string_view context, std::string_view cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.size());
  text.append(context).append(": ").append(cause);
  return text;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Failure failure) : error_(std::move(failure.text)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), error_(std::move(failure.text)) {}  // NOLINT

  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

}  // namespace vesk_service
