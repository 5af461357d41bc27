// Recursive-descent JSON parser that keeps member order, duplicate keys, exact number text and positions.
#include "json/value.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "runtime/fatal.hpp"

namespace zelk::json {

value value::from_bool(bool b) {
  value v;
  v.data_ = b;
  return v;
}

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

bool value::is_integer_literal() const {
  return is_number() && number_text().find_first_of(".eE") == std::string::npos;
}

std::optional<std::uint64_t> value::as_u64() const {
  if (!is_integer_literal()) return std::nullopt;
  const std::string& text = number_text();
  if (text == "-0") return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> value::as_double() const {
  if (!is_number()) return std::nullopt;
  const std::string& text = number_text();
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Underflow to zero or a subnormal is still the nearest double; overflow was refused while parsing.
  if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  return d;
}

const value* value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = std::get<object_type>(data_);
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// Whether a valid number literal lies beyond the largest double (underflow merely rounds towards zero).
bool overflows_double(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  (void)end;
  if (ec != std::errc::result_out_of_range) return false;
  // Decimal order of magnitude of the literal: digits before the point, less leading zeros, plus the exponent.
  std::size_t exp_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exp_at);
  if (!mantissa.empty() && mantissa.front() == '-') mantissa.remove_prefix(1);
  std::size_t point = mantissa.find('.');
  std::int64_t int_digits = static_cast<std::int64_t>(point == std::string_view::npos ? mantissa.size() : point);
  std::int64_t first_nonzero = 0;
  bool found = false;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') {
      found = true;
      break;
    }
    ++first_nonzero;
  }
  if (!found) return false;
  constexpr std::int64_t exponent_cap = 1'000'000;  // far beyond any double, small enough not to overflow
  std::int64_t exponent = 0;
  bool negative = false;
  if (exp_at != std::string_view::npos) {
    std::string_view digits = text.substr(exp_at + 1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) exponent = std::min(exponent_cap, exponent * 10 + (c - '0'));
    if (negative) exponent = -exponent;
  }
  return int_digits - first_nonzero - 1 + exponent > 0;
}

class parser {
 public:
  explicit parser(std::string_view text) : s_(text) {}

  std::variant<value, read_failure> run() {
    value v;
    if (!parse_value(v, 0)) return failure();
    skip_whitespace();
    if (pos_ < s_.size()) {
      fail_peek("trailing characters");
      return failure();
    }
    return v;
  }

 private:
  read_failure failure() { return read_failure{read_failure::kind::syntax, std::move(error_)}; }

  // Position just after index i (so the column of the byte at i - 1).
  text_position at(std::size_t i) const { return {line_, i - line_start_}; }
  text_position consumed() const { return at(pos_); }

  bool fail_at(std::string_view message, text_position p) {
    error_ = std::string(message) + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
    return false;
  }
  // The byte about to be read is at fault (or the end of the text).
  bool fail_peek(std::string_view message) { return fail_at(message, at(std::min(s_.size(), pos_ + 1))); }
  // The byte just read is at fault.
  bool fail_consumed(std::string_view message) { return fail_at(message, consumed()); }

  bool eof() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_whitespace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  bool parse_value(value& out, std::size_t depth) {
    skip_whitespace();
    if (eof()) return fail_peek("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case 'n':
        if (!parse_literal("null")) return false;
        out = value();
        break;
      case 't':
        if (!parse_literal("true")) return false;
        out = value::from_bool(true);
        break;
      case 'f':
        if (!parse_literal("false")) return false;
        out = value::from_bool(false);
        break;
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = value::from_string(std::move(s));
        break;
      }
      case '[':
        if (depth >= max_nesting_depth) return fail_peek("recursion limit exceeded");
        if (!parse_array(out, depth + 1)) return false;
        break;
      case '{':
        if (depth >= max_nesting_depth) return fail_peek("recursion limit exceeded");
        if (!parse_object(out, depth + 1)) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!parse_number(out)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    out.end = consumed();
    return true;
  }

  bool parse_literal(std::string_view word) {
    for (char expected : word) {
      if (eof()) return fail_peek("EOF while parsing a value");
      char c = s_[pos_++];
      if (c != expected) return fail_consumed("expected ident");
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(value& out) {
    std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (eof()) return fail_peek("EOF while parsing a value");
      if (!is_digit(peek())) return fail_peek("invalid number");
    }
    if (peek() == '0') {
      ++pos_;
      if (!eof() && is_digit(peek())) return fail_peek("invalid number");
    } else {
      while (!eof() && is_digit(peek())) ++pos_;
    }
    if (!eof() && peek() == '.') {
      ++pos_;
      if (eof()) return fail_peek("EOF while parsing a value");
      if (!is_digit(peek())) return fail_peek("invalid number");
      while (!eof() && is_digit(peek())) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof()) return fail_peek("EOF while parsing a value");
      if (!is_digit(peek())) return fail_peek("invalid number");
      while (!eof() && is_digit(peek())) ++pos_;
    }
    std::string text(s_.substr(start, pos_ - start));
    if (overflows_double(text)) return fail_consumed("number out of range");
    out = value::from_number_text(std::move(text));
    return true;
  }

  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return fail_peek("EOF while parsing a string");
      char c = s_[pos_++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fail_consumed("invalid escape");
      out = out * 16 + digit;
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_escape(std::string& out) {
    if (eof()) return fail_peek("EOF while parsing a string");
    char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail_consumed("invalid escape");
    }
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_consumed("lone trailing surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (eof()) return fail_peek("EOF while parsing a string");
      if (s_[pos_] != '\\' || pos_ + 1 >= s_.size() || s_[pos_ + 1] != 'u') {
        return fail_consumed("unexpected end of hex escape");
      }
      pos_ += 2;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (eof()) return fail_peek("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!parse_escape(out)) return false;
        continue;
      }
      if (c < 0x20) {
        ++pos_;
        return fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      std::size_t len = utf8_sequence_length(s_, pos_);
      if (len == 0) {
        ++pos_;
        return fail_consumed("invalid unicode code point");
      }
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  bool parse_array(value& out, std::size_t depth) {
    ++pos_;  // '['
    value::array_type items;
    skip_whitespace();
    if (eof()) return fail_peek("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      out = value::from_array(std::move(items));
      return true;
    }
    while (true) {
      value item;
      if (!parse_value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_whitespace();
      if (eof()) return fail_peek("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c != ',') return fail_peek("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      if (!eof() && peek() == ']') return fail_peek("trailing comma");
    }
    out = value::from_array(std::move(items));
    return true;
  }

  bool parse_object(value& out, std::size_t depth) {
    ++pos_;  // '{'
    value::object_type members;
    skip_whitespace();
    if (eof()) return fail_peek("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      out = value::from_object(std::move(members));
      return true;
    }
    while (true) {
      if (eof()) return fail_peek("EOF while parsing an object");
      if (peek() != '"') return fail_peek("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      text_position key_end = consumed();
      skip_whitespace();
      if (eof()) return fail_peek("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++pos_;
      value member;
      if (!parse_value(member, depth)) return false;
      member.key_end = key_end;
      members.emplace_back(std::move(key), std::move(member));
      skip_whitespace();
      if (eof()) return fail_peek("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        ++pos_;
        break;
      }
      if (c != ',') return fail_peek("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      if (!eof() && peek() == '}') return fail_peek("trailing comma");
    }
    out = value::from_object(std::move(members));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string error_;
};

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

std::variant<value, read_failure> parse(std::string_view text) { return parser(text).run(); }

std::string write_value(const value& v) {
  writer w;
  write_into(w, v);
  return w.take();
}

}  // namespace zelk::json
