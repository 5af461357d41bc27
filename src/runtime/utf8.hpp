// The one UTF-8 decoder of the program, below the JSON reader and writer, the forms, the name rules and
// the platform adapters, so every layer agrees on what well-formed UTF-8 is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::utf8 {

struct code_point {
  char32_t value;
  std::size_t length;  // bytes of its sequence, 1 to 4
};

// Length of the well-formed sequence that starts at text[at] (1 for ASCII), or 0 when the bytes there are
// not one: overlong forms, surrogates, values past U+10FFFF and cut sequences are not well-formed.
std::size_t sequence_length(std::string_view text, std::size_t at);

// The code point whose well-formed sequence starts at text[at]; nothing for any malformed one.
std::optional<code_point> decode(std::string_view text, std::size_t at = 0);

bool is_valid(std::string_view text);

// Appends the UTF-8 sequence of a code point (the caller vouches it is a scalar value).
void append(std::string& out, char32_t cp);

// The bytes with every maximal ill-formed part replaced by U+FFFD, so no good byte is swallowed.
std::string lossy(std::string_view bytes);

}  // namespace zelk::utf8
