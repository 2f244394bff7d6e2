// Error values: a text plus an inspectable chain of causes.
//
// Every operation that can fail returns its result together with an Error.
// Callers add context by wrapping ("failed to execute v4l2-ctl: %w"); the
// wrapped error stays reachable through cause(), and the errno of the
// failing system call sits at the root, so `err.is(EPIPE)` answers "was this,
// deep down, a broken pipe?" through any number of layers.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace camstream {

class Error {
 public:
  // A root error with a text of its own and no errno.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A root error for a failed system call: the operating system's text for
  // `errnum`, keeping `errnum` as the inspectable cause.
  static Error fromErrno(int errnum);

  // A root error with a text chosen by the caller that still carries `errnum`.
  static Error withErrno(std::string text, int errnum);

  // The "%w" form: `layout` must contain "%w", which is replaced by this
  // error's text; the new error keeps this one as its cause.
  [[nodiscard]] Error wrap(std::string_view layout) const;

  // The "%s" form: `layout` holds "%s", replaced by this error's text; only
  // the text survives, the cause chain is cut here on purpose.
  [[nodiscard]] Error flatten(std::string_view layout) const;

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  // The errno of this layer alone; 0 when it has none.
  [[nodiscard]] int errnum() const { return errnum_; }
  // True when this error or any error it wraps carries `errnum`.
  [[nodiscard]] bool is(int errnum) const;

 private:
  std::string text_;
  int errnum_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Replaces the first `placeholder` in `layout` with `value`.
std::string substitute(std::string_view layout, std::string_view placeholder,
                       std::string_view value);

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
  [[nodiscard]] const Error& error() const { return std::get<1>(state_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }

 private:
  std::variant<T, Error> state_;
};

// The outcome of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static Status success() { return {}; }

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace camstream
