// The multipart/form-data reader of the browser upload route.
#include "sharing/multipart.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/platform.hpp"
#include "runtime/ascii.hpp"
#include "runtime/hex.hpp"
#include "runtime/utf8.hpp"

namespace zelk::sharing {

namespace {

constexpr std::string_view crlf = "\r\n";
// Checked by multipart_boundary after quotes are taken off. The delimiter built from an accepted
// boundary is four bytes longer (a line break and two dashes), so at most 204 bytes.
constexpr std::size_t max_boundary_bytes = 200;
// Spaces and tabs allowed between a delimiter and its line break; judged on the padding itself, so the answer
// does not depend on how much of the body has arrived.
constexpr std::size_t max_delimiter_padding = 128;
constexpr std::string_view too_large_body_text = "request body too large";
constexpr std::string_view idle_body_text = "request body timed out";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Owns copies of its text, so a parameter outlives the header value it was cut from.
struct parameter {
  std::string name;  // lower case
  std::string value;
};

// "type; a=b; c=\"d;e\"" -> the type and the parameters; quoted values are taken literally up to their
// closing quote (browsers percent-encode quotes in names instead of escaping them).
std::pair<std::string_view, std::vector<parameter>> split_parameters(std::string_view value) {
  std::vector<parameter> params;
  std::size_t semi = value.find(';');
  std::string_view first = trim(value.substr(0, semi));
  std::size_t i = semi == std::string_view::npos ? value.size() : semi + 1;
  while (i < value.size()) {
    std::size_t eq = value.find_first_of("=;", i);
    // A piece without an equals sign before its semicolon is dropped: in "x; flag; a=b" only a=b
    // becomes a parameter.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq == std::string_view::npos ? value.size() : eq + 1;
      continue;
    }
    std::string name = ascii_lower(trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      std::size_t close = value.find('"', j + 1);
      // With no closing quote, the rest of the header is the value.
      if (close == std::string_view::npos) close = value.size();
      v = std::string(value.substr(j + 1, close - j - 1));
      // The search resumes at the closing quote, so semicolons inside the value do not split it,
      // and stray text between the quote and the next semicolon is ignored.
      std::size_t next = value.find(';', close);
      i = next == std::string_view::npos ? value.size() : next + 1;
    } else {
      std::size_t next = value.find(';', j);
      v = std::string(trim(value.substr(j, next == std::string_view::npos ? std::string_view::npos : next - j)));
      i = next == std::string_view::npos ? value.size() : next + 1;
    }
    params.push_back(parameter{std::move(name), std::move(v)});
  }
  return {first, std::move(params)};
}

// RFC 5987 ext-value: charset'language'percent-encoded; only UTF-8 is taken.
std::optional<std::string> decode_ext_value(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos || !ascii_iequals(v.substr(0, q1), "utf-8")) return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    // Two more characters must follow the percent sign; an escape that ends exactly at the end of
    // the value still passes.
    if (v[i] == '%' && i + 2 < v.size()) {
      int h = hex_value(v[i + 1]), l = hex_value(v[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (v[i] == '%') {
      return std::nullopt;
    } else {
      out += v[i];
    }
  }
  // Escapes yield raw bytes, and one character may span several of them, so the UTF-8 conversion
  // runs once over the finished string rather than per escape.
  return platform::lossy_utf8(out);
}

constexpr std::uint32_t replacement_char = 0xFFFD;

// Reads two bytes at a time and joins surrogate pairs. The caller has already removed any
// byte-order mark and settled the byte order.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    // Going through unsigned char keeps bytes of 0x80 and above from turning negative before the
    // shift.
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        std::uint32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          // Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // A high surrogate without its partner costs one replacement character; the unit after it
      // has not been consumed and is decoded by itself in the next round.
      utf8::append(out, replacement_char);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf8::append(out, replacement_char);
    } else {
      utf8::append(out, u);
    }
  }
  if (i < bytes.size()) utf8::append(out, replacement_char);  // an odd byte at the end
  return out;
}

// Only bytes 0x80 to 0x9F go through the table, indexed from 0x80. Every other byte is its own
// code point, so 0xE9 becomes U+00E9.
std::string decode_windows_1252(std::string_view bytes) {
  static constexpr std::uint16_t high[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (unsigned char c : bytes) utf8::append(out, (c >= 0x80 && c < 0xA0) ? high[c - 0x80] : c);
  return out;
}

enum class text_encoding { utf8, utf16le, utf16be, windows1252 };

text_encoding encoding_for_label(std::string_view label) {
  // Labels compare after ASCII white space is trimmed, without regard to ASCII case.
  constexpr std::string_view space = " \t\n\f\r";
  while (!label.empty() && space.find(label.front()) != std::string_view::npos) label.remove_prefix(1);
  while (!label.empty() && space.find(label.back()) != std::string_view::npos) label.remove_suffix(1);
  static constexpr std::string_view le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff",
                                            "utf-16", "utf-16le"};
  static constexpr std::string_view be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view w1252[] = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"};
  for (auto l : le)
    if (ascii_iequals(label, l)) return text_encoding::utf16le;
  for (auto l : be)
    if (ascii_iequals(label, l)) return text_encoding::utf16be;
  for (auto l : w1252)
    if (ascii_iequals(label, l)) return text_encoding::windows1252;
  // Reached by the UTF-8 labels too, which is why they need no list of their own.
  return text_encoding::utf8;
}

}  // namespace

// The first boundary parameter decides: if it is empty or too long the result is nothing, even
// when another one follows.
std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  auto [type, params] = split_parameters(*content_type);
  if (!ascii_iequals(type, "multipart/form-data")) return std::nullopt;
  for (auto& p : params)
    if (p.name == "boundary") {
      if (p.value.empty() || p.value.size() > max_boundary_bytes) return std::nullopt;
      return std::move(p.value);
    }
  return std::nullopt;
}

// Browsers write a line feed, a carriage return and a double quote in a field or file name as %0A, %0D and
// %22 (the HTML standard's form encoding); those three are read back, nothing else.
static std::string decode_form_name(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      std::string_view esc = v.substr(i, 3);
      // The zero character stands for "no match"; none of the three escapes can produce it.
      char c = esc == "%0A" ? '\n' : esc == "%0D" ? '\r' : esc == "%22" ? '"' : '\0';
      if (c != '\0') {
        out += c;
        i += 2;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

// For name and filename the first occurrence wins. The extended file name is held apart until the
// loop ends, so it takes precedence wherever it stands in the header. If it cannot be decoded, a
// later one may still be taken, and otherwise the plain filename remains.
void parse_content_disposition(std::string_view value, part_head& head) {
  auto [type, params] = split_parameters(value);
  std::optional<std::string> extended;
  for (auto& p : params) {
    if (p.name == "name" && !head.name) head.name = decode_form_name(p.value);
    else if (p.name == "filename" && !head.filename) head.filename = decode_form_name(p.value);
    else if (p.name == "filename*" && !extended) extended = decode_ext_value(p.value);
  }
  if (extended) head.filename = std::move(extended);
}

// The marks are tested before the label is looked at, so a part labelled latin1 that starts with a
// UTF-8 mark is still read as UTF-8.
std::string decode_text_part(std::string_view bytes, std::optional<std::string_view> charset) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return platform::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  switch (charset ? encoding_for_label(*charset) : text_encoding::utf8) {
    case text_encoding::utf16le:
      return decode_utf16(bytes, false);
    case text_encoding::utf16be:
      return decode_utf16(bytes, true);
    case text_encoding::windows1252:
      return decode_windows_1252(bytes);
    case text_encoding::utf8:
      break;
  }
  return platform::lossy_utf8(bytes);
}

// The buffer is raised to hold a full part head plus a delimiter and a few bytes, whatever size
// was asked for; next_part relies on that to reach its own length check before the buffer fills.
// `delimiter_` has to be declared before `buffer_`, whose size is computed from it.
multipart_reader::multipart_reader(body_reader source, std::string_view boundary, std::size_t buffer_size)
    : source_(std::move(source)), delimiter_("\r\n--" + std::string(boundary)),
      buffer_(std::max(buffer_size, max_part_head_bytes + delimiter_.size() + 8)) {
  // The body is read as if a line break came before it, so its first delimiter needs no special case.
  std::memcpy(buffer_.data(), crlf.data(), crlf.size());
  // These two bytes are not body data, so `taken_` stays at zero and a read limit does not count
  // them.
  end_ = crlf.size();
}

// The unconsumed bytes. The view is stale after fill(), which moves them, so the loops call held()
// again on every round.
std::string_view multipart_reader::held() const { return std::string_view(buffer_.data() + begin_, end_ - begin_); }

// Moves the held bytes to the front, then appends one piece from the source. The callers consume
// or reject data before the buffer can be full of held bytes, so there is room for the next piece.
runtime::task<result<bool>> multipart_reader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) co_return fail("multipart buffer full");
  std::size_t room = buffer_.size() - end_;
  if (read_limit_) {
    if (taken_ >= *read_limit_) co_return fail("read limit reached");
    // The request is cut to what the limit still allows: with a limit of 1000 and 900 bytes taken,
    // at most 100 are asked for. The failure above comes only when more is needed after that.
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *read_limit_ - taken_));
  }
  auto piece = co_await source_(std::span<char>(buffer_.data() + end_, room));
  if (!piece) {
    // These two kinds get fixed wording, others keep the source's text; all are raised again
    // without the source's kind, as malformed data is.
    switch (piece.error_kind()) {
      case error_kind::too_large: co_return fail(std::string(too_large_body_text));
      case error_kind::timed_out: co_return fail(std::string(idle_body_text));
      default: co_return fail(piece.error_text());
    }
  }
  end_ += *piece;
  taken_ += *piece;
  co_return *piece > 0;
}

runtime::task<result<std::optional<part_head>>> multipart_reader::next_part() {
  if (state_ == state::done) co_return std::optional<part_head>{};
  // An unfinished part is read to its end and thrown away. This leaves the delimiter at the front
  // of the held bytes, where the search below expects it.
  if (state_ == state::content) {
    std::vector<char> sink(64 * 1024);
    for (;;) {
      auto n = co_await read(std::span<char>(sink));
      if (!n) co_return n.take_error();
      if (*n == 0) break;
    }
  }
  // Find the next delimiter; in the preamble whatever comes before it is skipped.
  for (;;) {
    std::size_t at = held().find(delimiter_);
    if (at != std::string_view::npos) {
      begin_ += at + delimiter_.size();
      break;
    }
    // After a part, read() has already seen the delimiter in the buffer, so only the preamble may
    // go on searching.
    if (state_ != state::preamble) co_return fail("missing delimiter");
    // All but the last delimiter length minus one bytes can be dropped; that tail may be the
    // beginning of a delimiter split between two pieces.
    if (held().size() >= delimiter_.size()) begin_ = end_ - (delimiter_.size() - 1);
    auto more = co_await fill();
    if (!more) co_return more.take_error();
    if (!*more) co_return fail("no delimiter in the body");
  }
  // After the delimiter: "--" closes the body; else optional padding, then the line break.
  for (;;) {
    auto rest = held();
    // Tested before the padding. If only one dash has arrived, neither this test nor the
    // line-break test has enough bytes, and the loop reads on.
    if (rest.size() >= 2 && rest.substr(0, 2) == "--") {
      state_ = state::done;
      // Whatever follows the closing delimiter is left unread, and later calls return nothing at
      // once.
      co_return std::optional<part_head>{};
    }
    std::size_t pad = 0;
    while (pad < rest.size() && (rest[pad] == ' ' || rest[pad] == '\t')) ++pad;
    if (pad > max_delimiter_padding) co_return fail("malformed delimiter line");
    if (pad + 2 <= rest.size()) {
      if (rest.substr(pad, 2) != crlf) co_return fail("malformed delimiter line");
      begin_ += pad + 2;
      break;
    }
    auto more = co_await fill();
    if (!more) co_return more.take_error();
    if (!*more) co_return fail("body ended after a delimiter");
  }
  // The header block ends at an empty line.
  std::size_t head_end;
  for (;;) {
    auto rest = held();
    // A part without header lines has its empty line right here, with no preceding line break for
    // the search below to find.
    if (rest.starts_with(crlf)) {
      head_end = 0;
      break;
    }
    head_end = rest.find("\r\n\r\n");
    if (head_end != std::string_view::npos) {
      // Keeps the last header's own line break in the block: for "A: b" the match is at 4 and the
      // block is 6 bytes long. The loop over the lines can therefore count on finding a line break
      // each time.
      head_end += 2;
      break;
    }
    if (rest.size() > max_part_head_bytes) co_return fail("part head too long");
    auto more = co_await fill();
    if (!more) co_return more.take_error();
    if (!*more) co_return fail("body ended in a part head");
  }
  part_head head;
  std::string_view lines = held().substr(0, head_end);
  // Needed besides the check in the loop, since one large piece can bring an overlong head
  // complete with its end.
  if (lines.size() > max_part_head_bytes) co_return fail("part head too long");
  while (!lines.empty()) {
    std::size_t eol = lines.find(crlf);
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) co_return fail("malformed part header");
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (ascii_iequals(name, "content-disposition")) {
      parse_content_disposition(value, head);
    } else if (ascii_iequals(name, "content-type")) {
      for (auto& p : split_parameters(value).second)
        if (p.name == "charset") head.charset = std::move(p.value);
    }
  }
  // Steps over the empty line too, so content starts at the next byte. For an empty part that is
  // already the delimiter.
  begin_ += head_end + 2;
  state_ = state::content;
  co_return std::optional<part_head>(std::move(head));
}

// Copies out what surely belongs to the part and leaves the delimiter in the buffer for next_part.
// A result of 0 also comes back for an empty `out` or when no part is open, so callers need a
// non-empty span to recognise the end. Pieces may be shorter than `out` before the part is over.
runtime::task<result<std::size_t>> multipart_reader::read(std::span<char> out) {
  if (state_ != state::content || out.empty()) co_return std::size_t{0};
  for (;;) {
    auto rest = held();
    std::size_t at = rest.find(delimiter_);
    std::size_t available;
    if (at != std::string_view::npos) {
      if (at == 0) {
        // Reached once all content before the delimiter has been handed out; further reads return
        // 0 until next_part opens another part.
        state_ = state::delimiter;
        co_return std::size_t{0};
      }
      available = at;
    } else {
      // A tail that could be the start of a delimiter stays until more data tells.
      available = rest.size() >= delimiter_.size() ? rest.size() - (delimiter_.size() - 1) : 0;
    }
    if (available > 0) {
      std::size_t n = std::min(available, out.size());
      std::memcpy(out.data(), rest.data(), n);
      begin_ += n;
      co_return n;
    }
    auto more = co_await fill();
    if (!more) co_return more.take_error();
    if (!*more) co_return fail("body ended in a part");
  }
}

}  // namespace zelk::sharing
