// Appending a received stream to a file while hashing it: pieces are written in order on one strand of the
// blocking pool and hashed in order on another, so the digest is ready when the last byte is on disk. Whole
// aligned pieces go straight to the disk (O_DIRECT) where the file system allows it: a file received once is
// not read back, and filling the page cache costs the receiver more than the write itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_fd.hpp"

namespace zelk::platform {

// Received data is collected into pieces of this size before it is written.
inline constexpr std::size_t append_piece_size = 1'048'576;
// Pieces written or hashed at once behind the one being filled; memory is (this + 1) pieces.
inline constexpr std::size_t append_pieces_in_flight = 3;
inline constexpr std::size_t prefix_read_size = 1'048'576;
// Offsets, sizes and buffer addresses of direct writes are multiples of this (any device's logical block).
inline constexpr std::size_t direct_write_alignment = 4096;

// An open descriptor shared by its owner and the work in flight, closed when the last one lets go.
using file_handle = unique_fd;

class hashing_appender {
 public:
  // file: opened for appending; its current length is `offset`.
  hashing_appender(std::shared_ptr<file_handle> file, std::uint64_t offset);
  ~hashing_appender();
  hashing_appender(const hashing_appender&) = delete;
  hashing_appender& operator=(const hashing_appender&) = delete;

  // Hashes the bytes already in the file, read through `reader` (the same file open for reading; direct writes
  // may be switched on for the appending descriptor meanwhile), ahead of every appended piece; a resumed
  // upload thus gets the digest of the whole file.
  void hash_existing(unique_fd reader);

  std::span<char> free_space();
  void commit(std::size_t n);
  bool full() const;

  // Copies the bytes in, handing every filled piece to the writer.
  runtime::task<result<void>> append(std::span<const char> bytes);
  // Hands what was collected to the writer; waits while too many pieces are in flight. An earlier failed
  // write is answered here or by the next call, and nothing is appended after it.
  runtime::task<result<void>> submit();
  // Everything collected is written and hashed.
  runtime::task<result<void>> drain();
  // Drains, then makes the data durable.
  runtime::task<result<void>> flush();
  // The SHA-256 (lower-case hex) of the whole file; only after a successful drain.
  result<std::string> digest();

 private:
  struct shared_state;
  struct job;
  struct piece_buffer;
  runtime::task<result<void>> wait_oldest();
  std::shared_ptr<piece_buffer> take_buffer();
  // The current piece ends on a multiple of the piece size, so a resumed file's later pieces are aligned.
  std::size_t piece_limit() const;

  std::shared_ptr<shared_state> state_;
  std::shared_ptr<piece_buffer> filling_;
  std::size_t filled_ = 0;
  std::uint64_t next_offset_ = 0;
  std::deque<std::shared_ptr<job>> in_flight_;
  std::vector<std::shared_ptr<piece_buffer>> spare_;
};

}  // namespace zelk::platform
