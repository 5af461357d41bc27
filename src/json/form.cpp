// Percent-decoding and -encoding of form bodies and query strings, and the readers of single field values.
#include "json/form.hpp"

#include "json/utf8.hpp"
#include "runtime/hex.hpp"

namespace zelk::json {

namespace {


// Decodes in one left-to-right pass and checks UTF-8 only on the finished bytes, because one
// character may be spread over several escapes: "%C3%A9" is a valid pair, but neither byte is
// valid alone.
result<std::string> decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A digit cut off by the end of the text counts as -1, so "%4" fails just as a bad digit
      // does. For "%41" the digits are 4 and 1, giving 4 * 16 + 1 = 65, the letter A.
      int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fail("invalid percent-encoding: `%` must be followed by two hex digits");
      out += static_cast<char>(hi * 16 + lo);
      // Leaves i on the second digit; the loop's own step then moves past it.
      i += 2;
    } else {
      out += c;
    }
  }
  if (!is_valid_utf8(out)) return fail("invalid UTF-8 in percent-decoded form data");
  return out;
}

bool is_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

result<form_fields> read_form_pairs(std::string_view body) {
  form_fields fields;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view segment = body.substr(0, amp);
    // The body is shortened before the empty test, so the skip below still makes progress. Without
    // the npos case, amp + 1 would wrap to 0 and the last segment would be read forever.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (segment.empty()) continue;
    std::size_t eq = segment.find('=');
    // Splitting comes before decoding, so an escaped separator stays data: "a%3Db=c" has the name
    // "a=b".
    auto name = decode_component(segment.substr(0, eq));
    if (!name) return name.take_error();
    // Here too npos + 1 would wrap to 0 and hand back the name as the value.
    auto field_value = decode_component(eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1));
    if (!field_value) return field_value.take_error();
    fields.emplace_back(std::move(*name), std::move(*field_value));
  }
  return fields;
}

std::string encode_form_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_kept(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      append_hex_byte(out, c, upper_hex_digits);
    }
  }
  return out;
}

std::string write_form(const form_fields& fields) {
  std::string out;
  for (const auto& [name, field_value] : fields) {
    // Empty only before the first pair, since even an empty name and value write "=".
    if (!out.empty()) out += '&';
    out += encode_form_component(name);
    out += '=';
    out += encode_form_component(field_value);
  }
  return out;
}

namespace detail {

std::optional<std::string> read_flat_string(const std::string& text, std::string& out) {
  out = text;
  return std::nullopt;
}

// Decimal digits with an optional leading '+', the way the standard integer parsers of most languages
// read them; the texts say which of the three ways the text failed.
std::optional<std::string> read_flat_unsigned(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" ends up here.
  if (digits.empty()) return std::string("invalid digit found in string");
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n cannot wrap. With max 255 and n = 25, digit 5 passes (250 /
    // 10 = 25) and digit 6 fails (249 / 10 = 24). It needs max to be at least 9, or max - d could
    // wrap.
    if (n > (max - d) / 10) return std::string("number too large to fit in target type");
    n = n * 10 + d;
  }
  // Written only on success; a failure leaves out as it was.
  out = n;
  return std::nullopt;
}

std::optional<std::string> read_flat_bool(const std::string& text, bool& out) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return std::string("provided string was not `true` or `false`");
  }
  return std::nullopt;
}

std::optional<std::string> read_flat_uuid(const std::string& text, uuid& out) {
  auto parsed = uuid::parse(text);
  if (!parsed) return "UUID parsing failed: " + parsed.error_text();
  out = *parsed;
  return std::nullopt;
}

}  // namespace detail

}  // namespace zelk::json
