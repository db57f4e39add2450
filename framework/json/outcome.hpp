// A value or the message that explains why there is none.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace fw {

// Either a value or an error message meant for the user (shown as it stands).
template <class T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}
  static Outcome failure(std::string message) {
    Outcome outcome;
    outcome.error_ = std::move(message);
    return outcome;
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  // Empty when ok().
  const std::string& error() const { return error_; }

 private:
  Outcome() = default;
  std::optional<T> value_;
  std::string error_;
};

}  // namespace fw
