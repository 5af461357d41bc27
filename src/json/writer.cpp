// Compact JSON text: string escapes, number forms and the comma bookkeeping of the writer.
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "json/utf8.hpp"
#include "runtime/hex.hpp"

namespace zelk::json {

namespace {

// Writes compact JSON into one growing string and escapes text for JSON strings. A stack holds one
// flag for each open array or object, telling whether the next element needs a comma first; a
// separate flag, raised by a key, lets its value follow the colon without one. Callers must pair
// each begin with its end and write one value after each key.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes can make the result longer, and the string then
  // grows as usual.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Valid multi-byte sequences are copied whole. An invalid byte is replaced alone and reading
    // resumes at the very next byte, so the valid text after it is kept.
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        out.append(replacement_character);
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          append_hex_byte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;  // the buffer holds the longest shortest form
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // A bare integer would read back as an integer; the fraction keeps it a floating-point number.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Every value passes through here before its own text. In [1,2] the first number finds the flag
// false and sets it; the second finds it true and writes the comma. A value at the top level has
// no flag and gets no comma.
void writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
  }
}

void writer::begin_object() {
  before_value();
  out_ += '{';
  has_element_.push_back(false);
}

void writer::end_object() {
  out_ += '}';
  // The enclosing level was already marked as non-empty when this object began, so dropping the
  // flag is enough for the next sibling to get its comma.
  if (!has_element_.empty()) has_element_.pop_back();
}

void writer::begin_array() {
  before_value();
  out_ += '[';
  has_element_.push_back(false);
}

void writer::end_array() {
  out_ += ']';
  if (!has_element_.empty()) has_element_.pop_back();
}

// The comma belongs before the key, so it is placed here, and the raised flag makes before_value()
// skip its own for the member's value.
void writer::key(std::string_view k) {
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
  }
  append_quoted(out_, k);
  out_ += ':';
  after_key_ = true;
}

void writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void writer::unsigned_number(std::uint64_t n) {
  before_value();
  // The largest value has 20 digits, so the buffer cannot run out.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void writer::signed_number(std::int64_t n) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void writer::number(double d) {
  before_value();
  append_double(out_, d);
}

void writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void writer::null() {
  before_value();
  out_ += "null";
}

// The text gets its comma like any other value but is neither checked nor escaped.
void writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

}  // namespace zelk::json
