// Whole-line writes to standard error.
#include "runtime/log.hpp"

#include <unistd.h>

#include <string>

namespace zelk::log {

// Joins the text and its newline in one buffer and writes from there, going on after a short
// write; a zero or failed write drops the rest silently.
void line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zelk::log
