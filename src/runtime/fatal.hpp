// Failures the code does not turn into errors end the process at once, so no store is ever seen half-changed.
#pragma once

#include <string_view>

namespace zelk {

[[noreturn]] void fatal(std::string_view message);

}  // namespace zelk
