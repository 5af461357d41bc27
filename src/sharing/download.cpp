// The download route: credential, lookup, regular-file check on the open file, preconditions, range,
// whole-file digest and the streamed body, each file access on the blocking pool.
#include "sharing/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "http/readers.hpp"
#include "platform/file_hash.hpp"
#include "platform/sha256.hpp"
#include "runtime/hex.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/system_error.hpp"
#include "runtime/unique_fd.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitables for a mismatched delete once it inlines them
// into a large coroutine: a false positive of its inliner, not a fault here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::sharing {

namespace {

using owned_fd = unique_fd;

// A request header as the route may use it: the first occurrence, and only when every byte is visible
// ASCII or a tab.
struct header_value {
  bool present = false;
  bool readable = false;
  std::string_view text;
};

header_value read_header(const http::request& req, std::string_view name) {
  auto v = req.header(name);
  if (!v) return {};
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return header_value{true, false, {}};
  return header_value{true, true, *v};
}

struct opened_file {
  std::shared_ptr<owned_fd> file;
  struct stat st {};
};

// Opening never blocks on a FIFO or device (O_NONBLOCK) and never follows a link (O_NOFOLLOW); the kind is
// checked on what was opened, so a path swapped after sharing cannot smuggle another kind of file, or a
// link to someone's secret, in.
result<opened_file> open_shared(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return fail(error_kind::invalid, std::string(not_regular_file_text));
  if (fd < 0) return fail(error_kind::not_found, std::string(file_not_found_text));
  opened_file out{std::make_shared<owned_fd>(fd)};
  if (::fstat(fd, &out.st) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(out.st.st_mode)) return fail(error_kind::invalid, std::string(not_regular_file_text));
  // Reads of the regular file are ordinary blocking reads from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return out;
}

bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

result<std::string> hash_open_file(int fd, const struct stat& opened) {
  auto size = static_cast<std::uint64_t>(opened.st_size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  platform::sha256 digest;
  platform::file_hash_options options;
  options.read_size = download_hash_read_size;
  auto read = platform::hash_file_prefix(fd, size, digest, options);
  if (!read) return read.take_error();
  if (read->what == platform::file_hash_read::longer)
    return fail(error_kind::precondition_failed, std::string(source_changed_text));
  struct stat now {};
  if (::fstat(fd, &now) != 0) return fail(system_error_text(errno));
  if (read->what == platform::file_hash_read::shorter || static_cast<std::uint64_t>(now.st_size) != size ||
      !same_time(now, opened))
    return fail(error_kind::precondition_failed, std::string(source_changed_hashing_text));
  return digest.final_hex();
}

namespace {

// Reads the body's next piece at the file's current offset; the server caps the total at the length
// it announced, so a file that grew meanwhile sends no more than that.
http::body_source file_source(std::shared_ptr<owned_fd> file) {
  return [file = std::move(file)](std::span<char> buffer) -> runtime::task<result<std::size_t>> {
    auto want = std::min(buffer.size(), download_body_piece);
    char* data = buffer.data();
    auto read = [file, data, want]() -> result<std::size_t> {
      for (;;) {
        auto n = ::read(file->get(), data, want);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(system_error_text(errno));
      }
    };
    co_return co_await runtime::blocking(std::move(read));
  };
}

}  // namespace

std::optional<std::string> download_hash_cache::find(const std::string& tag) {
  std::lock_guard guard(lock_);
  auto it = digests_.find(tag);
  if (it == digests_.end()) return std::nullopt;
  return it->second;
}

void download_hash_cache::insert(const std::string& tag, const std::string& digest) {
  std::lock_guard guard(lock_);
  if (digests_.size() >= capacity_) digests_.clear();
  digests_[tag] = digest;
}

std::size_t download_hash_cache::size() {
  std::lock_guard guard(lock_);
  return digests_.size();
}

std::optional<std::uint64_t> parse_download_range(std::string_view value) {
  constexpr std::string_view unit = "bytes=";
  if (value.size() < unit.size() + 2 || !value.starts_with(unit) || value.back() != '-') return std::nullopt;
  std::string_view number = value.substr(unit.size(), value.size() - unit.size() - 1);
  if (number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  for (char c : number)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t start = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), start);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return start;
}

std::string entity_tag(std::string_view id, std::uint64_t size, std::uint64_t mtime_sec, std::uint32_t mtime_nsec) {
  // Nanoseconds since 1970 written exactly, without a 64-bit product that could overflow.
  std::string ns;
  if (mtime_sec == 0) {
    ns = std::to_string(mtime_nsec);
  } else {
    std::string frac = std::to_string(mtime_nsec);
    ns = std::to_string(mtime_sec) + std::string(9 - frac.size(), '0') + frac;
  }
  std::string tag = "\"";
  tag += id;
  tag += '-';
  tag += std::to_string(size);
  tag += '-';
  tag += ns;
  tag += '"';
  return tag;
}

std::string content_disposition(std::string_view name) {
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char c : name) {
    out += '%';
    append_hex_byte(out, c, upper_hex_digits);
  }
  return out;
}

runtime::task<http::response> handle_download(http::request& req, download_stores stores) {
  auto form = co_await http::read_form<download_form>(req);
  if (!form) co_return form.take_error();
  const auto& f = *form;
  if (!check_pairing_or_session(f.pairing, stores.credentials))
    co_return http::refuse(error_kind::unauthorized, incorrect_pairing_code_text);
  auto shared = stores.files.find(f.id);
  if (!shared) co_return http::refuse(error_kind::not_found, no_longer_shared_text);
  std::string name = final_component(shared->path).value_or(std::string());

  // Closures that hold strings are named, never temporaries inside co_await (g++ 12 destroys those twice).
  auto open = [p = shared->target] { return open_shared(p); };
  auto opened = co_await runtime::blocking(std::move(open));
  if (!opened) co_return opened.take_error();
  auto file = std::move(*opened);
  if (file.st.st_mtim.tv_sec < 0) co_return http::refuse(error_kind::failed, time_before_epoch_text);
  auto size = static_cast<std::uint64_t>(file.st.st_size);
  std::string tag = entity_tag(f.id, size, static_cast<std::uint64_t>(file.st.st_mtim.tv_sec),
                               static_cast<std::uint32_t>(file.st.st_mtim.tv_nsec));

  if (auto if_match = read_header(req, "if-match"); if_match.present) {
    if (!if_match.readable || if_match.text != tag)
      co_return http::refuse(error_kind::precondition_failed, source_changed_text);
  }

  std::uint64_t start = 0;
  bool partial = false;
  if (auto range = read_header(req, "range"); range.present) {
    auto parsed = range.readable ? parse_download_range(range.text) : std::nullopt;
    if (!parsed) co_return http::refuse(error_kind::range_not_satisfiable, invalid_range_text);
    if (*parsed >= size) {
      auto r = http::bare_refusal(error_kind::range_not_satisfiable);
      r.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
      co_return r;
    }
    start = *parsed;
    partial = true;
  }

  std::optional<std::string> digest;
  if (auto integrity = read_header(req, integrity_header);
      integrity.readable && integrity.text == integrity_sha256) {
    digest = stores.hashes.find(tag);
    if (digest) {
      log::line(hash_cache_hit_line);
    } else {
      auto hash = [fd = file.file, st = file.st] { return hash_open_file(fd->get(), st); };
      auto hashed = co_await runtime::blocking(std::move(hash));
      if (!hashed) co_return hashed.take_error();
      digest = std::move(*hashed);
      stores.hashes.insert(tag, *digest);
      log::line(hash_calculated_line);
    }
  }

  auto seek = [fd = file.file, start]() -> result<void> {
    if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) return fail(system_error_text(errno));
    ::posix_fadvise(fd->get(), static_cast<off_t>(start), 0, POSIX_FADV_SEQUENTIAL);
    return {};
  };
  if (auto sought = co_await runtime::blocking(std::move(seek)); !sought)
    co_return http::refuse(error_kind::failed, sought.error_text());

  http::response r = partial ? http::partial_content() : http::response();
  r.content_type = "application/octet-stream";
  r.headers.emplace_back("content-disposition", content_disposition(name));
  r.headers.emplace_back("content-length", std::to_string(size - start));
  r.headers.emplace_back("accept-ranges", "bytes");
  r.headers.emplace_back("etag", tag);
  r.headers.emplace_back("cache-control", "no-store");
  r.headers.emplace_back("x-content-type-options", "nosniff");
  if (digest) r.headers.emplace_back(std::string(digest_header), *digest);
  if (partial)
    r.headers.emplace_back("content-range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) +
                                                "/" + std::to_string(size));
  r.stream = file_source(file.file);
  r.stream_length = size - start;
  co_return r;
}

}  // namespace zelk::sharing
