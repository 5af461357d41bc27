// Recursive-descent JSON parser that keeps member order, duplicate keys, exact number text and positions.
#include "json/value.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "json/parser.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "runtime/fatal.hpp"

namespace zelk::json {

// Builds, reads and writes back JSON values, each holding one alternative of a variant whose index
// is its kind. The factories set that alternative and leave the positions at zero. The plain
// accessors end the process on a kind mismatch, whereas the numeric conversions and the key lookup
// answer nothing instead. Numbers stay as text, so writing a document back keeps their spelling.
// Parsing and checking each start a fresh parser, and writing walks the tree recursively into one
// writer.
value value::from_bool(bool b) {
  value v;
  v.data_ = b;
  return v;
}

// The number is stored as decimal text, so as_u64() gets all 64 bits back without rounding through
// a double.
value value::from_u64(std::uint64_t n) {
  value v;
  v.data_ = number_literal{std::to_string(n)};
  return v;
}

value value::from_string(std::string s) {
  value v;
  v.data_ = std::move(s);
  return v;
}

value value::from_array(array_type items) {
  value v;
  v.data_ = std::move(items);
  return v;
}

value value::from_object(object_type members) {
  value v;
  v.data_ = std::move(members);
  return v;
}

// The text is not examined here, and write_value() later emits it unescaped, so anything but a
// valid number would corrupt the output.
value value::from_number_text(std::string text) {
  value v;
  v.data_ = number_literal{std::move(text)};
  return v;
}

namespace {
[[noreturn]] void wrong_kind(const char* wanted) {
  fatal(std::string("json value accessed as ") + wanted + " but holds another kind");
}
}  // namespace

bool value::as_bool() const {
  if (!is_bool()) wrong_kind("a boolean");
  return std::get<bool>(data_);
}

const std::string& value::as_string() const {
  if (!is_string()) wrong_kind("a string");
  return std::get<std::string>(data_);
}

const std::string& value::number_text() const {
  if (!is_number()) wrong_kind("a number");
  return std::get<number_literal>(data_).text;
}

const value::array_type& value::as_array() const {
  if (!is_array()) wrong_kind("an array");
  return std::get<array_type>(data_);
}

const value::object_type& value::as_object() const {
  if (!is_object()) wrong_kind("an object");
  return std::get<object_type>(data_);
}

// The kind is tested first because number_text() ends the process for other kinds. The test is on
// spelling, not on value: "1e3" is not an integer literal although it is whole.
bool value::is_integer_literal() const {
  return is_number() && number_text().find_first_of(".eE") == std::string::npos;
}

std::optional<std::uint64_t> value::as_u64() const {
  if (!is_integer_literal()) return std::nullopt;
  const std::string& text = number_text();
  // from_chars accepts no minus sign for an unsigned type, so "-0" needs its own answer, while
  // "-5" falls through to nullopt.
  if (text == "-0") return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A literal above the 64-bit range, such as 18446744073709551616, sets the error code and gives
  // nullopt instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> value::as_double() const {
  if (!is_number()) return std::nullopt;
  const std::string& text = number_text();
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Underflow to zero or a subnormal is still the nearest double; overflow was refused while parsing.
  if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::nullopt;
  return d;
}

const value* value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = std::get<object_type>(data_);
  // Searching from the back makes the last duplicate win: {"a":1,"a":2} answers 2 for "a". The
  // pointer refers into this value's own member list, so it must not outlive the value or a change
  // to that list.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// Recursion goes as deep as the value is nested. Number text passes through raw(), so 1.50 is
// written as 1.50, and repeated keys are all written.
void write_into(writer& w, const value& v) {
  switch (v.type()) {
    case value::kind::null: w.null(); break;
    case value::kind::boolean: w.boolean(v.as_bool()); break;
    case value::kind::number: w.raw(v.number_text()); break;
    case value::kind::string: w.string(v.as_string()); break;
    case value::kind::array:
      w.begin_array();
      for (const auto& item : v.as_array()) write_into(w, item);
      w.end_array();
      break;
    case value::kind::object:
      w.begin_object();
      for (const auto& [key, member] : v.as_object()) {
        w.key(key);
        write_into(w, member);
      }
      w.end_object();
      break;
  }
}

}  // namespace

result<value> parse(std::string_view text) { return detail::parser(text).run(); }

result<void> check(std::string_view text) { return detail::parser(text).check(); }

std::string write_value(const value& v) {
  writer w;
  write_into(w, v);
  return w.take();
}

}  // namespace zelk::json
