// Whole writes and positioned reads on a descriptor.
#include "runtime/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "runtime/system_error.hpp"

namespace zelk {

// A write may take only part of the data, so the loop advances until nothing is left. On an error,
// the part already written stays written.
result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

result<std::size_t> read_at(int fd, char* data, std::size_t want, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, data, want, static_cast<off_t>(offset));
    // May be fewer bytes than wanted, and 0 at the end of the file; callers have to check the
    // count.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_error_text(errno));
  }
}

}  // namespace zelk
