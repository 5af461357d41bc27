// Member readers and the failure texts of the record reader.
#include "json/record.hpp"

namespace zelk::json::detail {

namespace {

// What was found instead, in the words of the failure texts: "integer `5`", "string \"x\"", "map".
std::string describe(const value& v) {
  switch (v.type()) {
    case value::kind::null: return "null";
    case value::kind::boolean: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case value::kind::number:
      return (v.is_integer_literal() ? "integer `" : "floating point `") + v.number_text() + "`";
    case value::kind::string: return "string " + quote(v.as_string());
    case value::kind::array: return "sequence";
    case value::kind::object: return "map";
  }
  // Reached only if the kind matches none of the cases above.
  return "value";
}

// For a value of the right type that is out of range: 300 for a one-byte field reads "invalid
// value: integer `300`, expected u8". A wrong type goes to invalid_type instead.
shape_error invalid_value(const value& v, std::string_view expected) {
  return shape_error{"invalid value: " + describe(v) + ", expected " + std::string(expected), v.end};
}

}  // namespace

shape_error invalid_type(const value& v, std::string_view expected) {
  return shape_error{"invalid type: " + describe(v) + ", expected " + std::string(expected), v.end};
}

// An absent field has no place of its own, so read_record passes the end of the enclosing object.
shape_error missing_field(std::string_view name, text_position at) {
  return shape_error{"missing field `" + std::string(name) + "`", at};
}

// read_record passes the end of the repeated key, not of the first one.
shape_error duplicate_field(std::string_view name, text_position at) {
  return shape_error{"duplicate field `" + std::string(name) + "`", at};
}

// The plural follows the expected count, not the found one: "invalid length 1, expected struct
// FileOffer with 3 elements".
shape_error invalid_length(std::size_t found, std::string_view record_name, std::size_t expected, text_position at) {
  return shape_error{"invalid length " + std::to_string(found) + ", expected struct " + std::string(record_name) +
                         " with " + std::to_string(expected) + (expected == 1 ? " element" : " elements"),
                     at};
}

error positioned(shape_error failure) {
  // This kind lets callers tell well-formed JSON of the wrong shape from the parser's failures,
  // which are invalid.
  return fail(error_kind::unprocessable, with_position(failure.text, failure.at));
}

read_outcome read_string(const value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.as_string();
  return std::nullopt;
}

read_outcome read_unsigned(const value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  // A number not written as an integer is a wrong type, whatever its size; only integer literals
  // go on to the range test.
  if (!v.is_number() || !v.is_integer_literal()) return invalid_type(v, expected);
  // Negative integers and integers past u64 are numbers of the right kind but out of range.
  auto n = v.as_u64();
  // The empty case is tested first, since *n may not be read without a value. With max 255, 255
  // passes and 256 fails.
  if (!n || *n > max) return invalid_value(v, expected);
  out = *n;
  return std::nullopt;
}

read_outcome read_bool(const value& v, bool& out) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return std::nullopt;
}

read_outcome read_double(const value& v, double& out) {
  auto d = v.as_double();
  // An empty result is reported as a wrong type, naming what was found.
  if (!d) return invalid_type(v, "f64");
  out = *d;
  return std::nullopt;
}

read_outcome read_uuid(const value& v, uuid& out) {
  // Anything but a string is a type failure; a string that does not parse gets the UUID reader's
  // own reason instead. In both cases out keeps its old value.
  if (!v.is_string()) return invalid_type(v, "a UUID string");
  auto parsed = uuid::parse(v.as_string());
  if (!parsed) return shape_error{"UUID parsing failed: " + parsed.error_text(), v.end};
  out = *parsed;
  return std::nullopt;
}

}  // namespace zelk::json::detail
