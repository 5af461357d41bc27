// A value or a plain error text: how every fallible operation in the program answers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelk {

struct error {
  std::string text;
};

inline error fail(std::string text) { return error{std::move(text)}; }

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
  error take_error() { return std::move(*e_); }

 private:
  std::optional<error> e_;
};

}  // namespace zelk
