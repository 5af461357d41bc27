// The JSON reader's one grammar: a recursive-descent parser that builds a value, or only checks the text
// (building nothing), and whose pieces step through checked text for readers that build records themselves.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "json/utf8.hpp"
#include "json/value.hpp"
#include "runtime/hex.hpp"
#include "runtime/result.hpp"

namespace zelk::json::detail {

// Whether a valid number literal lies beyond the largest double (underflow merely rounds towards zero).
inline bool overflows_double(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  (void)end;
  // from_chars gives this same code for literals too large and too small, so the rest works out
  // which one it was from the text.
  if (ec != std::errc::result_out_of_range) return false;
  // Decimal order of magnitude of the literal: digits before the point, less leading zeros, plus the exponent.
  std::size_t exp_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exp_at);
  if (!mantissa.empty() && mantissa.front() == '-') mantissa.remove_prefix(1);
  std::size_t point = mantissa.find('.');
  std::int64_t int_digits = static_cast<std::int64_t>(point == std::string_view::npos ? mantissa.size() : point);
  std::int64_t first_nonzero = 0;
  bool found = false;
  // Counts zeros on both sides of the point. "0.001" has one integer digit and three leading
  // zeros, so its order is 1 - 3 - 1 = -3.
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') {
      found = true;
      break;
    }
    ++first_nonzero;
  }
  // All digits are zero, so the value is zero whatever the exponent.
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
    // Capping after each digit keeps the next product small, however many digits the exponent has.
    for (char c : digits) exponent = std::min(exponent_cap, exponent * 10 + (c - '0'));
    if (negative) exponent = -exponent;
  }
  // The range is already known to be exceeded, so the sign of the order decides: "1e400" gives 1 -
  // 0 - 1 + 400 = 400, too large, while "1e-400" gives -400, an underflow that is accepted.
  return int_digits - first_nonzero - 1 + exponent > 0;
}

// A cursor over text it does not own, so the text must outlive the parser. Parsing methods return
// false after storing a message in error_, and their callers pass that false straight up, which
// keeps the first failure and its position.
class parser {
 public:
  explicit parser(std::string_view text) : s_(text) {}

  result<value> run() {
    value v;
    // The end is looked at only after a value was read, so a failure inside the value is not
    // replaced by "trailing characters".
    if (!parse_value(&v, 0) || !at_end()) return failure();
    return v;
  }

  // The failure run() would give, without building anything.
  result<void> check() {
    if (!parse_value(nullptr, 0) || !at_end()) return failure();
    return {};
  }

  // The pieces below read one thing at the current position; on checked text they never fail.

  // Skips white space; the byte that follows, or 0 at the end.
  char next() {
    // Checked text has no zero byte between its tokens, so there a 0 can only mean the end.
    skip_whitespace();
    return eof() ? '\0' : peek();
  }
  // Does not count lines, so it suits punctuation; line breaks must go through skip_whitespace or
  // later positions would be wrong.
  void advance() { ++pos_; }
  text_position consumed() const { return at(pos_); }
  std::size_t offset() const { return pos_; }
  // Back to a place read before (with the line count of then).
  struct mark {
    // The three belong together: restoring pos alone could put it before line_start, and the
    // unsigned column would wrap.
    std::size_t pos, line, line_start;
  };
  mark here() const { return {pos_, line_, line_start_}; }
  void go_back(const mark& m) {
    pos_ = m.pos;
    line_ = m.line;
    line_start_ = m.line_start;
  }
  // out == nullptr: passes over the value.
  bool parse_value(value* out, std::size_t depth) {
    // depth is the number of containers already open around this value, 0 at the top.
    skip_whitespace();
    if (eof()) return fail_peek("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case 'n':
        if (!parse_literal("null")) return false;
        if (out) *out = value();
        break;
      case 't':
        if (!parse_literal("true")) return false;
        if (out) *out = value::from_bool(true);
        break;
      case 'f':
        if (!parse_literal("false")) return false;
        if (out) *out = value::from_bool(false);
        break;
      case '"': {
        if (!out) {
          if (!parse_string(nullptr)) return false;
          break;
        }
        std::string s;
        if (!parse_string(&s)) return false;
        *out = value::from_string(std::move(s));
        break;
      }
      case '[':
        // Checked before descending, which bounds the recursion and so the stack used. As the top
        // starts at 0, exactly max_nesting_depth containers may be nested.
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
    // Set last, because the assignments above replace the whole value, its end included. For a
    // container this is just past the closing bracket.
    if (out) out->end = consumed();
    return true;
  }

  // At the opening quote; out == nullptr: only checks.
  bool parse_string(std::string* out) {
    // Skipped unchecked: the caller must already have seen the quote.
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
      // A raw line break is refused here too, which is why strings never have to update the line
      // count.
      if (c < 0x20) {
        ++pos_;
        return fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        // A run of plain bytes at once.
        std::size_t run = pos_ + 1;
        while (run < s_.size()) {
          unsigned char d = static_cast<unsigned char>(s_[run]);
          // Stops at exactly the bytes that the branches of the outer loop treat specially.
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++run;
        }
        if (out) out->append(s_.substr(pos_, run - pos_));
        pos_ = run;
        continue;
      }
      // A length of 0 marks a malformed sequence. Valid ones are copied whole, so out receives
      // only complete characters.
      std::size_t len = utf8_sequence_length(s_, pos_);
      if (len == 0) {
        ++pos_;
        return fail_consumed("invalid unicode code point");
      }
      if (out) out->append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

 private:
  bool at_end() {
    skip_whitespace();
    if (pos_ < s_.size()) return fail_peek("trailing characters");
    return true;
  }

  // Moves the message out, so it can be taken once, after a parsing method returned false.
  error failure() { return fail(error_kind::invalid, std::move(error_)); }

  // Position just after index i (so the column of the byte at i - 1).
  text_position at(std::size_t i) const { return {line_, i - line_start_}; }

  // Returns false so that callers can report and leave in one statement.
  bool fail_at(std::string_view message, text_position p) {
    error_ = with_position(message, p);
    return false;
  }
  // The byte about to be read is at fault (or the end of the text).
  bool fail_peek(std::string_view message) { return fail_at(message, at(std::min(s_.size(), pos_ + 1))); }
  // The byte just read is at fault.
  bool fail_consumed(std::string_view message) { return fail_at(message, consumed()); }

  bool eof() const { return pos_ >= s_.size(); }
  // Has no bounds check; callers must rule out eof first.
  char peek() const { return s_[pos_]; }

  void skip_whitespace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        // The new line starts after the break, so its first byte, once read, has column 1.
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  bool parse_literal(std::string_view word) {
    for (char expected : word) {
      if (eof()) return fail_peek("EOF while parsing a value");
      // The letter is taken before it is compared, so a mismatch is reported at the wrong letter:
      // column 4 for "nulx".
      char c = s_[pos_++];
      if (c != expected) return fail_consumed("expected ident");
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(value* out) {
    std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (eof()) return fail_peek("EOF while parsing a value");
      if (!is_digit(peek())) return fail_peek("invalid number");
    }
    if (peek() == '0') {
      // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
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
    std::string_view text = s_.substr(start, pos_ - start);
    // Runs in the checking pass as well, so both passes refuse the same numbers.
    if (overflows_double(text)) return fail_consumed("number out of range");
    // Hands on the literal's own text rather than a double, so no digits are lost to rounding
    // here.
    if (out) *out = value::from_number_text(std::string(text));
    return true;
  }

  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return fail_peek("EOF while parsing a string");
      char c = s_[pos_++];
      int digit = hex_value(c);
      if (digit < 0) return fail_consumed("invalid escape");
      // Each digit shifts the earlier ones up by four bits: "00e9" gives 14 * 16 + 9 = 233.
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool parse_escape(std::string* out) {
    if (eof()) return fail_peek("EOF while parsing a string");
    char c = s_[pos_++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail_consumed("invalid escape");
    }
    if (c != 'u') {
      if (out) *out += plain;
      return true;
    }
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    // Values from DC00 to DFFF are only valid as the second half of a pair, which is read further
    // down, so one met here has no partner.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_consumed("lone trailing surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (eof()) return fail_peek("EOF while parsing a string");
      // Both characters are checked before either is taken, and the bounds test comes before the
      // access to the second.
      if (s_[pos_] != '\\' || pos_ + 1 >= s_.size() || s_[pos_ + 1] != 'u') {
        return fail_consumed("unexpected end of hex escape");
      }
      pos_ += 2;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
      // Each half carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) utf8::append(*out, unit);
    return true;
  }

  // The texts that name a container in its failures.
  struct container_texts {
    char close;
    std::string_view eof;       // "EOF while parsing a list"
    std::string_view expected;  // "expected `,` or `]`"
  };
  static constexpr container_texts list_texts{']', "EOF while parsing a list", "expected `,` or `]`"};
  static constexpr container_texts object_texts{'}', "EOF while parsing an object", "expected `,` or `}`"};

  // Just past the opening bracket: whether an item follows (`more`), else the closing bracket is taken.
  bool after_open(const container_texts& texts, bool& more) {
    skip_whitespace();
    if (eof()) return fail_peek(texts.eof);
    // When an item follows, it is left unread with the white space before it already skipped.
    more = peek() != texts.close;
    if (!more) ++pos_;
    return true;
  }

  // After an item: the closing bracket ends the container (taken, `more` false); a comma asks for another.
  bool after_item(const container_texts& texts, bool& more) {
    skip_whitespace();
    if (eof()) return fail_peek(texts.eof);
    char c = peek();
    if (c == texts.close) {
      ++pos_;
      more = false;
      return true;
    }
    if (c != ',') return fail_peek(texts.expected);
    ++pos_;
    skip_whitespace();
    // The end of the text is let through here, and the caller words it: a list fails with "EOF
    // while parsing a value", an object with its own EOF text.
    if (!eof() && peek() == texts.close) return fail_peek("trailing comma");
    more = true;
    return true;
  }

  bool parse_array(value* out, std::size_t depth) {
    ++pos_;  // '['
    value::array_type items;
    bool more = false;
    if (!after_open(list_texts, more)) return false;
    while (more) {
      if (out) {
        // A fresh item for each round, as it is moved into the list afterwards.
        value item;
        if (!parse_value(&item, depth)) return false;
        items.push_back(std::move(item));
      } else if (!parse_value(nullptr, depth)) {
        return false;
      }
      if (!after_item(list_texts, more)) return false;
    }
    if (out) *out = value::from_array(std::move(items));
    return true;
  }

  bool parse_object(value* out, std::size_t depth) {
    ++pos_;  // '{'
    value::object_type members;
    bool more = false;
    if (!after_open(object_texts, more)) return false;
    while (more) {
      // Reached after a comma with nothing behind it, as in `{"a":1,`.
      if (eof()) return fail_peek(object_texts.eof);
      if (peek() != '"') return fail_peek("key must be a string");
      std::string key;
      if (!parse_string(out ? &key : nullptr)) return false;
      // Taken before the white space and colon are skipped, so it marks the key's closing quote;
      // the record reader reports repeated fields there.
      text_position key_end = consumed();
      skip_whitespace();
      if (eof()) return fail_peek(object_texts.eof);
      if (peek() != ':') return fail_peek("expected `:`");
      ++pos_;
      if (out) {
        value member;
        if (!parse_value(&member, depth)) return false;
        // Must follow parse_value, which overwrites the whole member and would lose it.
        member.key_end = key_end;
        // Repeated keys are all kept, in text order; refusing them is left to the record reader,
        // which does so for known fields.
        members.emplace_back(std::move(key), std::move(member));
      } else if (!parse_value(nullptr, depth)) {
        return false;
      }
      if (!after_item(object_texts, more)) return false;
    }
    if (out) *out = value::from_object(std::move(members));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Counted from 1, and raised only in skip_whitespace.
  std::size_t line_ = 1;
  // Index of the current line's first byte. It must not exceed the position being reported, as
  // columns are an unsigned difference from it.
  std::size_t line_start_ = 0;
  std::string error_;
};

}  // namespace zelk::json::detail
