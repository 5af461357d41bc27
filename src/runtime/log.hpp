// Diagnostic lines on standard error, written whole so lines of concurrent tasks never interleave.
#pragma once

#include <string_view>

namespace zelk::log {

// Writes the text and a newline in one call; a missing or closed stderr is not a failure.
void line(std::string_view text);

}  // namespace zelk::log
