// UUID text forms and random version-4 values.
#include "json/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "json/utf8.hpp"
#include "runtime/ascii.hpp"
#include "runtime/hex.hpp"
#include "runtime/fatal.hpp"

namespace zelk {

namespace {

// Turns UUID text into 16 bytes and back, fills random version-4 values and hashes identifiers for
// use as map keys. Parsing peels off an optional wrapper, checks the characters before the layout,
// gathers exactly 32 hex digits and then packs them into bytes. Writing goes the other way: the
// hyphenated form is cut from the simple one with the same group table that parsing checks
// against. Malformed text comes back as an error, while a failing random source ends the process.
constexpr std::string_view urn_prefix = "urn:uuid:";
constexpr std::size_t simple_length = 32;
constexpr std::size_t group_count = 5;
constexpr std::size_t group_lengths[group_count] = {8, 4, 4, 4, 12};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// `at` is a byte offset into the whole text, wrapper included, and must lie inside it. For
// "{12g4}" the offending byte is at offset 3, so the message says position 4.
error invalid_character(std::string_view text, std::size_t at) {
  std::size_t len = json::utf8_sequence_length(text, at);
  // A byte that starts no valid sequence counts as one byte long, and is then shown as an escape
  // such as \xff, so the message itself stays valid UTF-8.
  if (len == 0) len = 1;
  // Positions count characters from 1, as a reader of the text would.
  std::size_t position = 1;
  for (std::size_t i = 0; i < at;) {
    std::size_t step = json::utf8_sequence_length(text, i);
    i += step == 0 ? 1 : step;
    ++position;
  }
  std::string found(text.substr(at, len));
  if (!json::is_valid_utf8(found)) {
    std::string escaped = "\\x";
    append_hex_byte(escaped, static_cast<unsigned char>(found[0]));
    found = std::move(escaped);
  }
  return fail("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
              found + "` at " + std::to_string(position));
}

}  // namespace

result<uuid> uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool hyphens_required = false;
  if (starts_with_ignoring_case(body, urn_prefix)) {
    offset = urn_prefix.size();
    body.remove_prefix(offset);
    // After the prefix or inside braces, 32 bare digits are refused: they reach the group count
    // below as a single group.
    hyphens_required = true;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    offset = 1;
    body = body.substr(1, body.size() - 2);
    hyphens_required = true;
  }
  // This runs before any length check, so a bad character is reported ahead of a wrong length. It
  // also guarantees that the digits packed at the end have a value of 0 to 15.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && hex_value(body[i]) < 0) return invalid_character(text, offset + i);
  }

  std::string digits;
  if (body.find('-') == std::string_view::npos && !hyphens_required) {
    if (body.size() != simple_length) {
      return fail("invalid length: expected length 32 for simple format, found " + std::to_string(body.size()));
    }
    digits = body;
  } else {
    // There is one more group than there are hyphens. Requiring five means exactly four hyphens,
    // so the find() calls below cannot come back empty.
    std::size_t groups = 1;
    for (char c : body) groups += c == '-' ? 1 : 0;
    if (groups != group_count) {
      return fail("invalid group count: expected 5, found " + std::to_string(groups));
    }
    std::size_t start = 0;
    // In a well-formed body the groups span offsets 0-8, 9-13, 14-18, 19-23 and 24-36; the last
    // one ends at the end of the body, not at a hyphen.
    for (std::size_t g = 0; g < group_count; ++g) {
      std::size_t end = g + 1 < group_count ? body.find('-', start) : body.size();
      std::size_t len = end - start;
      if (len != group_lengths[g]) {
        return fail("invalid group length in group " + std::to_string(g) + ": expected " +
                    std::to_string(group_lengths[g]) + ", found " + std::to_string(len));
      }
      digits.append(body.substr(start, len));
      start = end + 1;
    }
  }

  uuid u;
  // Both branches above leave exactly 32 digits, two for each byte: "1f" becomes 1 * 16 + 15 = 31.
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    u.bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  }
  return u;
}

uuid uuid::v4() {
  uuid u;
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes after the bytes already filled.
  while (filled < u.bytes.size()) {
    ssize_t got = getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("could not retrieve random bytes for uuid: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  constexpr std::uint8_t version_4 = 0x40;
  constexpr std::uint8_t variant_rfc = 0x80;
  // The masks keep the random low bits and overwrite the rest: 0xAB becomes 0x4B in byte 6, and
  // 0xFF becomes 0xBF in byte 8.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | version_4);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | variant_rfc);
  return u;
}

std::string uuid::simple() const {
  std::string out;
  out.reserve(simple_length);
  for (std::uint8_t b : bytes) append_hex_byte(out, b);
  return out;
}

std::string uuid::hyphenated() const {
  std::string digits = simple();
  std::string out;
  out.reserve(simple_length + group_count - 1);
  std::size_t start = 0;
  for (std::size_t g = 0; g < group_count; ++g) {
    if (g > 0) out += '-';
    out.append(digits, start, group_lengths[g]);
    start += group_lengths[g];
  }
  return out;
}

}  // namespace zelk

std::size_t std::hash<zelk::uuid>::operator()(const zelk::uuid& u) const noexcept {
  // FNV-1a over the 16 bytes: the maps keyed by ids are small and bounded, so a simple mix suffices.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : u.bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(h);
}
