// Upload reception: the body goes to disk in large pieces off the worker threads, then the whole partial
// file is hashed and, only when it matches, placed under its final name without ever replacing a file.
#include "transfer/upload_receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "http/readers.hpp"
#include "http/status.hpp"
#include "platform/placement.hpp"
#include "platform/sha256.hpp"
#include "runtime/async_event.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/system_error.hpp"
#include "transfer/services.hpp"

namespace zelk::transfer {

namespace {




// An open descriptor shared by the handler and the writes in flight, closed when the last one lets go.
struct file_handle {
  int fd = -1;
  explicit file_handle(int f) : fd(f) {}
  file_handle(const file_handle&) = delete;
  file_handle& operator=(const file_handle&) = delete;
  ~file_handle() {
    if (fd >= 0) ::close(fd);
  }
};

result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

struct opened_partial {
  std::shared_ptr<file_handle> file;
  std::uint64_t length = 0;
};

// Opens the existing partial file for appending (it is never created here) and reads its length.
result<opened_partial> open_partial_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  auto file = std::make_shared<file_handle>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_error_text(errno));
  return opened_partial{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

// SHA-256 of the whole file as it lies on disk, from its first byte, in 1 MiB reads.
result<std::string> hash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  file_handle file(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(verify_read_size);
  platform::sha256 digest;
  for (;;) {
    auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return digest.final_hex();
}

// Appends received data through two large buffers: one is filled from the network while the other is
// written on the blocking pool, so neither the disk nor the connection waits for the other and no worker
// thread waits on the disk. Memory stays at two buffers whatever the file's size.
class pipelined_appender {
 public:
  explicit pipelined_appender(std::shared_ptr<file_handle> file)
      : file_(std::move(file)), filling_(std::make_shared<std::vector<char>>(upload_write_piece)) {}

  std::span<char> free_space() { return std::span<char>(filling_->data() + filled_, filling_->size() - filled_); }
  void commit(std::size_t n) { filled_ += n; }
  bool full() const { return filled_ == filling_->size(); }

  // Starts writing what was collected, after the previous write has ended; answers that write's outcome.
  http::task<result<void>> submit() {
    auto previous = co_await wait_in_flight();
    if (!previous) co_return previous;
    if (filled_ == 0) co_return result<void>{};
    auto job = std::make_shared<write_job>();
    job->file = file_;
    job->buffer = std::move(filling_);
    job->size = filled_;
    filled_ = 0;
    filling_ = spare_ ? std::move(spare_) : std::make_shared<std::vector<char>>(upload_write_piece);
    boost::asio::post(runtime::blocking_pool(), [job] {
      job->outcome = write_all(job->file->fd, job->buffer->data(), job->size);
      job->done.set();
    });
    in_flight_ = std::move(job);
    co_return result<void>{};
  }

  // Writes everything collected and waits until it is in the file.
  http::task<result<void>> drain() {
    auto submitted = co_await submit();
    if (!submitted) co_return submitted;
    co_return co_await wait_in_flight();
  }

  // Drains, then makes the data durable.
  http::task<result<void>> flush() {
    auto drained = co_await drain();
    if (!drained) co_return drained;
    auto sync = [file = file_]() -> result<void> {
      if (::fdatasync(file->fd) != 0) return fail(system_error_text(errno));
      return {};
    };
    co_return co_await runtime::blocking(std::move(sync));
  }

 private:
  struct write_job {
    std::shared_ptr<file_handle> file;
    std::shared_ptr<std::vector<char>> buffer;  // kept alive by the job even if the request goes away
    std::size_t size = 0;
    result<void> outcome;
    runtime::async_event done;
  };

  http::task<result<void>> wait_in_flight() {
    if (!in_flight_) co_return result<void>{};
    auto job = std::move(in_flight_);
    co_await job->done.wait();
    spare_ = std::move(job->buffer);
    co_return std::move(job->outcome);
  }

  std::shared_ptr<file_handle> file_;
  std::shared_ptr<std::vector<char>> filling_;
  std::size_t filled_ = 0;
  std::shared_ptr<std::vector<char>> spare_;
  std::shared_ptr<write_job> in_flight_;
};

// How the body's reception ended.
struct reception {
  enum kind { ended, exceeded, interrupted, idle, failed } what = ended;
  std::string error;  // the system's text when what == failed
};

reception disk_failure(result<void>& r) { return reception{reception::failed, r.error_text()}; }

// Receives the body piece by piece into the appender; `written` counts the bytes of the file held,
// those collected but not yet written included.
http::task<reception> receive_body(http::request& req, pipelined_appender& out, std::uint64_t size,
                                   std::uint64_t& written, std::chrono::steady_clock::duration idle_limit) {
  for (;;) {
    auto piece = co_await req.read_some(out.free_space(), idle_limit);
    switch (piece.what) {
      case http::body_piece::data: {
        if (piece.size > size - written) {
          // That piece is not kept; every earlier one stays in the partial file.
          auto drained = co_await out.drain();
          if (!drained) co_return disk_failure(drained);
          co_return reception{reception::exceeded, {}};
        }
        out.commit(piece.size);
        written += piece.size;
        if (out.full()) {
          auto submitted = co_await out.submit();
          if (!submitted) co_return disk_failure(submitted);
        }
        break;
      }
      case http::body_piece::too_large: {
        auto drained = co_await out.drain();
        if (!drained) co_return disk_failure(drained);
        co_return reception{reception::exceeded, {}};
      }
      case http::body_piece::end:
      case http::body_piece::failed:
      case http::body_piece::idle_timeout: {
        auto flushed = co_await out.flush();
        if (!flushed) co_return disk_failure(flushed);
        if (piece.what == http::body_piece::end) co_return reception{reception::ended, {}};
        if (piece.what == http::body_piece::failed) co_return reception{reception::interrupted, {}};
        co_return reception{reception::idle, {}};
      }
    }
  }
}

transfer_status status_of(const uuid& id, std::uint64_t offset, std::uint64_t size, bool completed) {
  transfer_status s;
  s.id = id;
  s.offset = offset;
  s.size = size;
  s.completed = completed;
  return s;
}

// Steps after the last byte: hash the whole partial file, compare, place it under its final name.
// The caller holds the entry's lock.
http::task<http::response> verify_and_place(const uuid& id, transfer_entry& entry) {
  log::line("[ZELK Integrity] Verifying " + entry.name);
  auto hash = [path = entry.partial_path] { return hash_file(path); };
  auto digest = co_await runtime::blocking(std::move(hash));
  if (!digest) co_return http::refuse(http::status::server_error, digest.error_text());
  if (*digest != entry.sha256) {
    log::line("[ZELK Integrity] SHA-256 mismatch: " + entry.name);
    co_return http::refuse(http::status::unprocessable, verification_failed_text);
  }
  log::line("[ZELK Integrity] SHA-256 verified: " + entry.name);

  // Never replaces a file already in place; the partial name is gone once this succeeds.
  auto place = [from = entry.partial_path, to = entry.destination_path] { return platform::place_no_replace(from, to); };
  auto placed = co_await runtime::blocking(std::move(place));
  if (placed.what == platform::placement_outcome::exists)
    co_return http::refuse(http::status::conflict, destination_exists_text);
  if (placed.what == platform::placement_outcome::failed)
    co_return http::refuse(http::status::server_error, placed.error);

  entry.completed = true;
  co_return write_transfer_status(status_of(id, entry.size, entry.size, true));
}

}  // namespace

http::task<http::response> handle_resume_upload(http::request& req, services& s) {
  const upload_options options = s.upload;
  auto read = http::read_query<upload_query>(req);
  if (auto* e = std::get_if<http::http_error>(&read)) co_return std::move(*e);
  auto query = std::get<upload_query>(read);
  auto session = require_session(req, s.sessions);
  if (auto* e = std::get_if<http::http_error>(&session)) co_return std::move(*e);
  auto token = std::get<std::string>(std::move(session));

  auto found = co_await find_transfer(s.transfers, query.id);
  if (auto* e = std::get_if<http::http_error>(&found)) co_return std::move(*e);
  auto entry = std::get<std::shared_ptr<transfer_entry>>(std::move(found));

  // Held for the whole request, body and hashing included.
  auto guard = co_await entry->lock.lock();
  if (entry->owner_token != token) co_return http::refuse(http::status::forbidden, access_denied_text);
  if (entry->cancelled) co_return http::refuse(http::status::gone, transfer_cancelled_text);
  if (entry->completed) co_return write_transfer_status(status_of(query.id, entry->size, entry->size, true));

  auto open = [path = entry->partial_path] { return open_partial_for_append(path); };
  auto opened = co_await runtime::blocking(std::move(open));
  if (!opened) co_return http::refuse(http::status::server_error, opened.error_text());
  auto length = opened->length;
  if (length != query.offset || length > entry->size)
    co_return http::refuse(http::status::conflict, std::string(current_offset_prefix) + std::to_string(length));

  std::uint64_t written = length;
  {
    pipelined_appender out(std::move(opened->file));
    auto got = co_await receive_body(req, out, entry->size, written, options.idle_limit);
    switch (got.what) {
      case reception::ended:
        break;
      case reception::exceeded:
        co_return http::refuse(http::status::payload_too_large, declared_size_exceeded_text);
      case reception::interrupted:
        co_return http::refuse(http::status::bad_request, connection_interrupted_text);
      case reception::idle:
        log::line("[ZELK Resume] Idle timeout at " + std::to_string(written) + " bytes");
        co_return http::refuse(http::status::request_timeout, idle_timeout_text);
      case reception::failed:
        co_return http::refuse(http::status::server_error, got.error);
    }
  }  // the append handle closes here, before the file is read back

  if (written != entry->size) co_return write_transfer_status(status_of(query.id, written, entry->size, false));
  co_return co_await verify_and_place(query.id, *entry);
}

}  // namespace zelk::transfer
