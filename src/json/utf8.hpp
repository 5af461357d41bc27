// UTF-8 well-formedness as the JSON reader, the JSON writer and the form reader name it: the runtime's one
// decoder.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/utf8.hpp"

namespace zelk::json {

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 for ASCII), or 0 when the bytes there
// are not one: overlong forms, surrogates and values past U+10FFFF are not well-formed.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) { return utf8::sequence_length(text, i); }

inline bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

}  // namespace zelk::json
