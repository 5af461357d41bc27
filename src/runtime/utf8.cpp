// UTF-8 after the table of well-formed byte sequences in the Unicode standard.
#include "runtime/utf8.hpp"

namespace zelk::utf8 {

namespace {

// Checks, decodes, repairs and writes UTF-8. rule_of turns a lead byte into the sequence's length,
// the range of its second byte and its payload mask; valid_prefix counts how many bytes follow
// that rule, and sequence_length accepts only a full count. decode, is_valid and lossy all rest on
// sequence_length, so they agree on what is well formed. append goes the other way and does not
// consult the rules.
constexpr unsigned char first_continuation = 0x80;
constexpr unsigned char last_continuation = 0xBF;
constexpr char32_t continuation_bits = 0x3F;
constexpr unsigned continuation_shift = 6;
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// What a lead byte allows: the sequence's length and the range of its second byte. The narrowed ranges
// rule out overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
struct lead_rule {
  std::size_t length = 0;  // 0: not a lead byte
  unsigned char low = first_continuation;
  unsigned char high = last_continuation;
  char32_t value_bits = 0;
};

// ED must be tested before the E1 to EF range that contains it, or surrogates would pass. The
// bytes 80 to C1 and F5 to FF reach the end and get length 0.
constexpr lead_rule rule_of(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0, 0x7F};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, first_continuation, last_continuation, 0x1F};
  if (lead == 0xE0) return {3, 0xA0, last_continuation, 0x0F};
  if (lead == 0xED) return {3, first_continuation, 0x9F, 0x0F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, first_continuation, last_continuation, 0x0F};
  if (lead == 0xF0) return {4, 0x90, last_continuation, 0x07};
  if (lead == 0xF4) return {4, first_continuation, 0x8F, 0x07};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, first_continuation, last_continuation, 0x07};
  return {};
}

unsigned char byte_at(std::string_view text, std::size_t at) { return static_cast<unsigned char>(text[at]); }

bool is_continuation(unsigned char b) { return b >= first_continuation && b <= last_continuation; }

// How many bytes from `at` look like the start of a well-formed sequence (at least 1).
std::size_t valid_prefix(std::string_view text, std::size_t at) {
  const lead_rule rule = rule_of(byte_at(text, at));
  std::size_t end = at + 1;
  // Stray bytes and ASCII both answer 1, so lossy moves forward on every turn.
  if (rule.length <= 1) return 1;
  // The second byte has its own range, later ones the plain continuation range: E2 82 41 counts 2,
  // while E0 80 counts 1 because 80 is below A0.
  if (end < text.size() && byte_at(text, end) >= rule.low && byte_at(text, end) <= rule.high) {
    ++end;
    while (end < at + rule.length && end < text.size() && is_continuation(byte_at(text, end))) ++end;
  }
  return end - at;
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t at) {
  // Must come before byte_at, which does not check its index.
  if (at >= text.size()) return 0;
  const lead_rule rule = rule_of(byte_at(text, at));
  if (rule.length == 0) return 0;
  return valid_prefix(text, at) == rule.length ? rule.length : 0;
}

std::optional<code_point> decode(std::string_view text, std::size_t at) {
  const std::size_t length = sequence_length(text, at);
  if (length == 0) return std::nullopt;
  // For E2 82 AC the lead gives 2, the next byte makes it 0x82 and the last 0x20AC, six bits at a
  // time.
  char32_t value = byte_at(text, at) & rule_of(byte_at(text, at)).value_bits;
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << continuation_shift) | (byte_at(text, at + i) & continuation_bits);
  }
  return code_point{value, length};
}

bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: one bad byte grows into the three bytes of the replacement.
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = sequence_length(bytes, at);
    if (length != 0) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out.append(replacement);
      // Skips just the part that fitted, so E2 82 41 becomes one replacement followed by the
      // intact A.
      at += valid_prefix(bytes, at);
    }
  }
  return out;
}

// The limits pick the shortest form, which is the only one sequence_length accepts back;
// surrogates and values past 10FFFF are not checked here.
void append(std::string& out, char32_t cp) {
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

}  // namespace zelk::utf8
