// Positioned reads of an open file into a digest.
#include "platform/file_hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "runtime/system_error.hpp"

namespace zelk::platform {

file_hash_read hash_file_prefix(int fd, std::uint64_t length, sha256& digest, const file_hash_options& options) {
  std::vector<char> buffer(options.read_size);
  file_hash_read out;
  for (;;) {
    std::size_t want = buffer.size();
    if (!options.to_end) {
      if (out.bytes == length) return out;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, length - out.bytes));
    }
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(out.bytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.what = file_hash_read::failed;
      out.error = system_error_text(errno);
      return out;
    }
    if (n == 0) break;
    out.bytes += static_cast<std::uint64_t>(n);
    if (out.bytes > length) {
      out.what = file_hash_read::longer;
      return out;
    }
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    if (options.progress) options.progress(out.bytes);
  }
  if (out.bytes != length) out.what = file_hash_read::shorter;
  return out;
}

}  // namespace zelk::platform
