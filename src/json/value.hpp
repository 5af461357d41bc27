// The parsed JSON document: members kept in source order (duplicates included) and numbers kept as source text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace zelk::json {

// Nesting of arrays and objects beyond this is refused, so hostile input cannot exhaust the stack.
inline constexpr std::size_t max_nesting_depth = 128;

// 1-based line; column counts bytes on that line, 0 meaning "before its first byte".
struct text_position {
  std::size_t line = 0;
  std::size_t column = 0;
};

// How every reading failure names its place: "{message} at line {line} column {column}".
inline std::string with_position(std::string_view message, text_position at) {
  return std::string(message) + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

class value {
 public:
  enum class kind { null, boolean, number, string, array, object };
  using array_type = std::vector<value>;
  using object_type = std::vector<std::pair<std::string, value>>;

  value() = default;
  static value from_bool(bool b);
  static value from_u64(std::uint64_t n);
  static value from_string(std::string s);
  static value from_array(array_type items);
  static value from_object(object_type members);
  // The caller vouches that the text is one valid JSON number.
  static value from_number_text(std::string text);

  kind type() const { return static_cast<kind>(data_.index()); }
  bool is_null() const { return type() == kind::null; }
  bool is_bool() const { return type() == kind::boolean; }
  bool is_number() const { return type() == kind::number; }
  bool is_string() const { return type() == kind::string; }
  bool is_array() const { return type() == kind::array; }
  bool is_object() const { return type() == kind::object; }

  // The accessors end the process when asked for another kind; test the kind first.
  bool as_bool() const;
  const std::string& as_string() const;
  const std::string& number_text() const;
  const array_type& as_array() const;
  const object_type& as_object() const;

  // Exact for integer literals from 0 to 18446744073709551615 ("-0" included); nullopt otherwise.
  std::optional<std::uint64_t> as_u64() const;
  // Any number, rounded to the nearest double.
  std::optional<double> as_double() const;
  // Whether the number literal has neither fraction nor exponent.
  bool is_integer_literal() const;

  // The member of that key (exact comparison); the last one when the key repeats, as a map built from
  // the text would hold; nullptr when this is not an object or has no such member.
  const value* find(std::string_view key) const;

  // Where the value's last byte sits in the parsed text (the closing bracket of an array or object).
  text_position end;
  // For an object member: where the closing quote of its key sits.
  text_position key_end;

 private:
  struct number_literal {
    std::string text;
  };
  std::variant<std::monostate, bool, number_literal, std::string, array_type, object_type> data_;
};

// Reads exactly one JSON text (surrounding white space allowed). Every failure is malformed JSON, of kind
// invalid, with texts such as "expected value at line 1 column 1"; the readers of records answer valid
// JSON of the wrong shape as unprocessable.
result<value> parse(std::string_view text);

// The failure parse() would give, found without building the value.
result<void> check(std::string_view text);

// Compact JSON of a parsed value: members in their order, numbers as written in the source.
std::string write_value(const value& v);

}  // namespace zelk::json
