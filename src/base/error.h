#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvidel::base {

// A failure value: a message text, or nothing for success. A caller that passes one on prefixes its own
// lower-case words with Wrap ("error installing update: ..."). Both this and Result are nodiscard: a
// failure that is right to ignore (a best-effort clean-up) is dropped with (void) and a comment saying why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  // A time limit that passed: a lock not had in time, a connection or request that ran out of time. Callers
  // that act on a time-out test IsTimeout, never the text; the kind goes with the failure through Wrap.
  static Error Timeout(std::string message) { return Error(std::move(message), Kind::kTimeout); }

  bool ok() const { return !msg_.has_value(); }
  bool IsTimeout() const { return kind_ == Kind::kTimeout; }
  explicit operator bool() const { return msg_.has_value(); }  // true when this is a failure
  const std::string& message() const {
    static const std::string empty;
    return msg_ ? *msg_ : empty;
  }
  // The plain text form: the message, or "<nil>" for success.
  std::string String() const { return msg_ ? *msg_ : "<nil>"; }
  // "prefix: message"; success stays success.
  Error Wrap(std::string_view prefix) const {
    if (!msg_) return {};
    return Error(std::string(prefix) + ": " + *msg_, kind_);
  }
  bool operator==(const Error& o) const { return msg_ == o.msg_ && kind_ == o.kind_; }

 private:
  enum class Kind { kOther, kTimeout };
  Error(std::string message, Kind kind) : msg_(std::move(message)), kind_(kind) {}

  std::optional<std::string> msg_;
  Kind kind_ = Kind::kOther;
};

// A value or a failure. ok() tells which; there is no conversion to bool, since an Error's conversion
// means the opposite (true on failure) and the two would read alike.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orvidel::base
