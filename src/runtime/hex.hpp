// Hexadecimal digits: their values and the checks of hex texts, for every reader of hex on the wire.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace zelk {

// The value of one hex digit of either case, or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

constexpr bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Hex digits of either case only (the empty text included).
constexpr bool is_hex_text(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex_digit); }

constexpr bool is_lower_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_lower_hex_digit);
}

inline constexpr std::string_view lower_hex_digits = "0123456789abcdef";
// As percent-encoding writes them.
inline constexpr std::string_view upper_hex_digits = "0123456789ABCDEF";

// Appends the byte as two hex digits, lower case unless other digits are given.
inline void append_hex_byte(std::string& out, unsigned char byte, std::string_view digits = lower_hex_digits) {
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

}  // namespace zelk
