// The one file hasher: SHA-256 over an open file's bytes from its start, with progress, for the sender,
// the receiver's resumed uploads and the download route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/sha256.hpp"
#include "runtime/result.hpp"

namespace zelk::platform {

// Files at least this long are read one piece ahead by a helper thread while the caller hashes.
inline constexpr std::uint64_t overlapped_hash_threshold = 8 * 1024 * 1024;

// How a hashing that read the file to its end (or to the length asked) compares with that length.
struct file_hash_read {
  enum outcome { complete, longer, shorter } what = complete;
  std::uint64_t bytes = 0;  // bytes fed to the digest
};

struct file_hash_options {
  std::size_t read_size = 1'048'576;
  // Reads on to the end of the file, so a file that grew past `length` is told apart (longer); otherwise
  // exactly `length` bytes are read and whatever follows is ignored.
  bool to_end = true;
  // Called after every piece with the bytes hashed so far, on the calling thread.
  std::function<void(std::uint64_t)> progress;
};

// Feeds the file's bytes from offset 0 into `digest` with positioned reads (the descriptor's offset is left
// alone): complete when exactly `length` bytes were there, shorter when the file ended before, longer when
// it has more (to_end only); a failed read is the error, with the system's text. Blocks: run it on the
// blocking pool.
result<file_hash_read> hash_file_prefix(int fd, std::uint64_t length, sha256& digest,
                                        const file_hash_options& options);

}  // namespace zelk::platform
