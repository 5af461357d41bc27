// Compact JSON written in one pass into a text buffer, with no intermediate document.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk::json {

// The text as one JSON string: '"' and '\' escaped, control characters below U+0020 as \b \t \n \f \r or
// \u00xx (lower-case hex), everything else unchanged; a byte that is not part of valid UTF-8 becomes
// U+FFFD so the result is always valid JSON.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// Shortest text that reads back as the same double; integral values keep a ".0" (100.0 -> "100.0");
// NaN and infinities have no JSON form and are written as null.
void append_double(std::string& out, double d);

// Commas and colons are placed by the writer: call key() before each member value inside an object.
class writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  template <class I>
    requires std::integral<I> && (!std::same_as<I, bool>)
  void number(I n) {
    if constexpr (std::is_signed_v<I>)
      signed_number(static_cast<std::int64_t>(n));
    else
      unsigned_number(static_cast<std::uint64_t>(n));
  }
  void number(double d);
  void boolean(bool b);
  void null();
  // Appends text that the caller vouches is one complete JSON value.
  void raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void unsigned_number(std::uint64_t n);
  void signed_number(std::int64_t n);

  std::string out_;
  // One entry per open array or object: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

}  // namespace zelk::json
