// The operating system's text for an error number, as the user sees it.
#pragma once

#include <string>
#include <system_error>

namespace zelk {

inline std::string system_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

}  // namespace zelk
