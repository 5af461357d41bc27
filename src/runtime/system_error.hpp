// The operating system's text for an error number, as the user sees it.
#pragma once

#include <string>
#include <system_error>

namespace zelk {

inline std::string system_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

// The same followed by the code, as file-system failures are reported: "No space left on device (os error 28)".
inline std::string os_error_text(int code) {
  return system_error_text(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace zelk
