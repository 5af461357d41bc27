// Positioned reads of an open file into a digest; a large file is read by a helper thread one piece ahead
// of the hashing, so reading and hashing overlap.
#include "platform/file_hash.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/fd_io.hpp"

namespace zelk::platform {

namespace {

// One read: its byte count (0 at the end of the file), or the system's error.
using piece_read = result<std::size_t>;

std::size_t next_want(std::size_t read_size, std::uint64_t length, std::uint64_t at, bool to_end) {
  if (to_end) return read_size;
  return static_cast<std::size_t>(std::min<std::uint64_t>(read_size, length - at));
}

// Takes one read's outcome into `out`; false when hashing ends with it, a failed read among them.
bool account(file_hash_read& out, const piece_read& r, std::uint64_t length) {
  if (!r) return false;
  if (*r == 0) {
    if (out.bytes != length) out.what = file_hash_read::shorter;
    return false;
  }
  out.bytes += *r;
  if (out.bytes > length) {
    out.what = file_hash_read::longer;
    return false;
  }
  return true;
}

// What the hashing answers once it ended with the read `last`.
result<file_hash_read> ended(const file_hash_read& out, const piece_read& last) {
  if (!last) return error{last.error_text(), last.error_kind()};
  return out;
}

result<file_hash_read> hash_in_turn(int fd, std::uint64_t length, sha256& digest,
                                    const file_hash_options& options) {
  std::vector<char> buffer(options.read_size);
  file_hash_read out;
  for (;;) {
    if (!options.to_end && out.bytes == length) return out;
    auto r = read_at(fd, buffer.data(), next_want(buffer.size(), length, out.bytes, options.to_end), out.bytes);
    if (!account(out, r, length)) return ended(out, r);
    digest.update(buffer.data(), *r);
    if (options.progress) options.progress(out.bytes);
  }
}

// Pieces read by the helper thread and not yet hashed, at most; memory is this many read-size buffers.
constexpr std::size_t pieces_ahead = 3;

// Memory mapped for one hashing and unmapped after it: each blocking-pool thread has an allocator arena of
// its own, which would keep such large buffers once freed.
class mapped_buffer {
 public:
  explicit mapped_buffer(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~mapped_buffer() {
    if (data_) ::munmap(data_, size_);
  }
  mapped_buffer(const mapped_buffer&) = delete;
  mapped_buffer& operator=(const mapped_buffer&) = delete;
  char* data() const { return data_; }

 private:
  std::size_t size_;
  char* data_;
};

// The helper thread fills slots in turn; the caller hashes them in the same order.
result<file_hash_read> hash_overlapped(int fd, std::uint64_t length, sha256& digest,
                                       const file_hash_options& options) {
  mapped_buffer memory(pieces_ahead * options.read_size);
  if (!memory.data()) return hash_in_turn(fd, length, digest, options);
  struct slot {
    char* data = nullptr;
    piece_read read = std::size_t{0};
  };
  std::array<slot, pieces_ahead> slots;
  for (std::size_t i = 0; i < pieces_ahead; ++i) slots[i].data = memory.data() + i * options.read_size;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t produced = 0, consumed = 0;  // pieces
  bool stop = false;

  auto read_ahead = [&] {
    std::uint64_t at = 0;
    for (;;) {
      {
        std::unique_lock g(lock);
        changed.wait(g, [&] { return stop || produced - consumed < pieces_ahead; });
        if (stop) return;
      }
      slot& s = slots[produced % pieces_ahead];
      std::size_t want = next_want(options.read_size, length, at, options.to_end);
      // Past the expected length only the end of the file (or more of it) is to be seen.
      s.read = want == 0 ? piece_read(std::size_t{0}) : read_at(fd, s.data, want, at);
      bool last = !s.read || *s.read == 0;
      at += last ? 0 : *s.read;
      {
        std::lock_guard g(lock);
        ++produced;
      }
      changed.notify_all();
      if (last) return;
    }
  };
  std::thread reader;
  try {
    reader = std::thread(read_ahead);
  } catch (const std::system_error&) {
    return hash_in_turn(fd, length, digest, options);  // no thread to be had: read and hash by turns
  }

  file_hash_read out;
  piece_read last = std::size_t{0};
  for (;;) {
    {
      std::unique_lock g(lock);
      changed.wait(g, [&] { return produced > consumed; });
    }
    slot& s = slots[consumed % pieces_ahead];
    bool more = account(out, s.read, length);
    if (more) {
      digest.update(s.data, *s.read);
      if (options.progress) options.progress(out.bytes);
    } else {
      last = s.read;
    }
    {
      std::lock_guard g(lock);
      ++consumed;
      if (!more) stop = true;
    }
    changed.notify_all();
    if (!more) break;
  }
  reader.join();
  return ended(out, last);
}

}  // namespace

result<file_hash_read> hash_file_prefix(int fd, std::uint64_t length, sha256& digest,
                                        const file_hash_options& options) {
  // A helper thread costs more than it saves on a small file.
  if (length < overlapped_hash_threshold) return hash_in_turn(fd, length, digest, options);
  return hash_overlapped(fd, length, digest, options);
}

}  // namespace zelk::platform
