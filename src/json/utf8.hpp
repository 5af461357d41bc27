// UTF-8 well-formedness, shared by the JSON reader, the JSON writer and the form reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelk::json {

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 for ASCII), or 0 when the bytes there
// are not one: overlong forms, surrogates and values past U+10FFFF are not well-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

}  // namespace zelk::json
