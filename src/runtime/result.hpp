// A value or a plain error text: how every fallible operation in the program answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelk {

// What a failure means to whoever asked, so one place (http::status_of) can answer it with an HTTP status;
// the text alone never decides that.
enum class error_kind : std::uint8_t {
  failed,           // this side could not do it (the default)
  invalid,          // the request is malformed or not acceptable as given
  unauthorized,     // no valid credential
  forbidden,        // a credential, but not for this
  not_found,
  timed_out,
  conflict,         // the state on this side does not allow it
  gone,
  precondition_failed,  // the caller's condition on the current state does not hold
  too_large,
  unprocessable,    // well-formed but wrong
  unsupported_media,
  range_not_satisfiable,  // a byte range outside what is there
  too_many,         // a rate or count limit
  unavailable,      // a capacity limit
  not_implemented,  // the last kind: http/status.hpp counts the kinds by it
};

struct error {
  std::string text;
  error_kind kind = error_kind::failed;
};

inline error fail(std::string text) { return error{std::move(text)}; }
inline error fail(error_kind kind, std::string text) { return error{std::move(text), kind}; }

template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error_text() const { return std::get<1>(v_).text; }
  zelk::error_kind error_kind() const { return std::get<1>(v_).kind; }
  error take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, error> v_;
};

template <>
class [[nodiscard]] result<void> {
 public:
  result() = default;
  result(error e) : e_(std::move(e)) {}

  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const std::string& error_text() const { return e_->text; }
  zelk::error_kind error_kind() const { return e_->kind; }
  error take_error() { return std::move(*e_); }

 private:
  std::optional<error> e_;
};

}  // namespace zelk
