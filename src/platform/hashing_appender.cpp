// The write-and-hash pipeline behind upload reception.
#include "platform/hashing_appender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>

#include "platform/file_hash.hpp"
#include "platform/sha256.hpp"
#include "runtime/async_event.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/runtime.hpp"
#include "runtime/system_error.hpp"

namespace zelk::platform {

namespace asio = boost::asio;

namespace {

bool aligned(std::uint64_t value) { return value % direct_write_alignment == 0; }

// Turns direct writes on or off for the descriptor; false when the file system refuses them.
bool set_direct(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

// One piece's memory, aligned for direct writes.
struct hashing_appender::piece_buffer {
  std::unique_ptr<char, decltype(&std::free)> memory{
      static_cast<char*>(std::aligned_alloc(direct_write_alignment, append_piece_size)), &std::free};
  char* data() { return memory.get(); }
  static constexpr std::size_t size() { return append_piece_size; }
};

// What the two strands share; each field is touched by one strand only, except through the jobs' events.
struct hashing_appender::shared_state {
  std::shared_ptr<file_handle> file;
  asio::strand<asio::thread_pool::executor_type> writer;
  asio::strand<asio::thread_pool::executor_type> hasher;
  std::optional<error> write_failure;  // writer strand only: once set, nothing more is appended
  bool direct_refused = false;         // writer strand only: the file system takes no direct writes
  bool direct_on = false;              // writer strand only
  std::optional<error> hash_failure;   // hasher strand only
  platform::sha256 digest;             // hasher strand only, until every job has ended

  explicit shared_state(std::shared_ptr<file_handle> f)
      : file(std::move(f)),
        writer(asio::make_strand(runtime::blocking_pool().get_executor())),
        hasher(asio::make_strand(runtime::blocking_pool().get_executor())) {}
};

struct hashing_appender::job {
  std::shared_ptr<piece_buffer> buffer;  // kept alive by the job even if the request goes away
  std::size_t size = 0;
  std::atomic<int> parts_left{0};
  result<void> outcome;  // the write's
  runtime::async_event done;
  void part_done() {
    if (parts_left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.set();
  }
};

hashing_appender::hashing_appender(std::shared_ptr<file_handle> file, std::uint64_t offset)
    : state_(std::make_shared<shared_state>(std::move(file))), next_offset_(offset) {}

hashing_appender::~hashing_appender() = default;

void hashing_appender::hash_existing(unique_fd reader) {
  auto j = std::make_shared<job>();
  j->parts_left = 1;
  std::uint64_t length = next_offset_;
  auto in = std::make_shared<file_handle>(std::move(reader));
  asio::post(state_->hasher, [state = state_, j, in, length] {
    const int fd = in->get();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    platform::file_hash_options options;
    options.read_size = prefix_read_size;
    options.to_end = false;
    auto read = platform::hash_file_prefix(fd, length, state->digest, options);
    if (!read)
      state->hash_failure = read.take_error();
    else if (read->what == platform::file_hash_read::shorter)
      state->hash_failure = fail("Partial file is shorter than expected");
    j->part_done();
  });
  in_flight_.push_back(std::move(j));
}

std::shared_ptr<hashing_appender::piece_buffer> hashing_appender::take_buffer() {
  if (spare_.empty()) {
    auto b = std::make_shared<piece_buffer>();
    if (!b->data()) throw std::bad_alloc();
    return b;
  }
  auto b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

std::size_t hashing_appender::piece_limit() const {
  return piece_buffer::size() - static_cast<std::size_t>(next_offset_ % piece_buffer::size());
}

std::span<char> hashing_appender::free_space() {
  if (!filling_) filling_ = take_buffer();
  return std::span<char>(filling_->data() + filled_, piece_limit() - filled_);
}

void hashing_appender::commit(std::size_t n) { filled_ += n; }

bool hashing_appender::full() const { return filling_ && filled_ == piece_limit(); }

runtime::task<result<void>> hashing_appender::append(std::span<const char> bytes) {
  while (!bytes.empty()) {
    auto space = free_space();
    std::size_t n = std::min(space.size(), bytes.size());
    std::copy_n(bytes.data(), n, space.data());
    commit(n);
    bytes = bytes.subspan(n);
    if (full()) {
      auto submitted = co_await submit();
      if (!submitted) co_return submitted;
    }
  }
  co_return result<void>{};
}

runtime::task<result<void>> hashing_appender::wait_oldest() {
  auto j = std::move(in_flight_.front());
  in_flight_.pop_front();
  co_await j->done.wait();
  if (j->buffer) spare_.push_back(std::move(j->buffer));
  co_return std::move(j->outcome);
}

runtime::task<result<void>> hashing_appender::submit() {
  while (in_flight_.size() >= append_pieces_in_flight) {
    auto ended = co_await wait_oldest();
    if (!ended) co_return ended;
  }
  if (filled_ == 0) co_return result<void>{};
  auto j = std::make_shared<job>();
  j->buffer = std::move(filling_);
  j->size = filled_;
  j->parts_left = 2;
  const std::uint64_t offset = next_offset_;
  next_offset_ += filled_;
  filled_ = 0;
  asio::post(state_->writer, [state = state_, j, offset] {
    if (state->write_failure) {
      j->outcome = *state->write_failure;
    } else {
      const int fd = state->file->get();
      // A whole aligned piece goes to the disk directly; the file's unaligned tail goes through the cache.
      bool direct = !state->direct_refused && aligned(offset) && aligned(j->size);
      if (direct != state->direct_on) {
        if (set_direct(fd, direct)) {
          state->direct_on = direct;
        } else if (direct) {
          state->direct_refused = true;
          direct = false;
        }
      }
      direct = direct && state->direct_on;
      j->outcome = write_all(fd, j->buffer->data(), j->size);
      if (!j->outcome && direct) {
        // Some file systems accept the flag and refuse the write: the cache takes it instead.
        state->direct_refused = true;
        state->direct_on = !set_direct(fd, false);
        struct stat st {};
        if (!state->direct_on && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == offset) {
          direct = false;
          j->outcome = write_all(fd, j->buffer->data(), j->size);
        }
      }
      if (!j->outcome) {
        state->write_failure = error{j->outcome.error_text()};
      } else if (!direct) {
        // Starts write-back now, so the durable flush at the end has little left to do.
        ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(j->size), SYNC_FILE_RANGE_WRITE);
      }
    }
    j->part_done();
  });
  asio::post(state_->hasher, [state = state_, j] {
    state->digest.update(j->buffer->data(), j->size);
    j->part_done();
  });
  in_flight_.push_back(std::move(j));
  co_return result<void>{};
}

runtime::task<result<void>> hashing_appender::drain() {
  auto submitted = co_await submit();
  result<void> first = std::move(submitted);
  // Every job is awaited even after a failure: their buffers are in use until they end.
  while (!in_flight_.empty()) {
    auto ended = co_await wait_oldest();
    if (first && !ended) first = std::move(ended);
  }
  co_return first;
}

runtime::task<result<void>> hashing_appender::flush() {
  auto drained = co_await drain();
  if (!drained) co_return drained;
  auto sync = [file = state_->file]() -> result<void> {
    if (::fdatasync(file->get()) != 0) return fail(os_error_text(errno));
    return {};
  };
  co_return co_await runtime::blocking(std::move(sync));
}

result<std::string> hashing_appender::digest() {
  if (state_->hash_failure) return *state_->hash_failure;
  return state_->digest.final_hex();
}

}  // namespace zelk::platform
