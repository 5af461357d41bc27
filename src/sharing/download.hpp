// POST /download: one shared file streamed with its entity tag, an open-ended range and, on request,
// the SHA-256 of the whole file from a small cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <sys/stat.h>

#include "http/server.hpp"
#include "sharing/credentials.hpp"
#include "sharing/shared_files.hpp"

namespace zelk::sharing {

inline constexpr std::size_t hash_cache_capacity = 128;
inline constexpr std::size_t download_hash_read_size = 1'048'576;
// One read of the file for the answer's body: a large piece keeps reads few and TLS writes large.
inline constexpr std::size_t download_body_piece = 1'048'576;

inline constexpr std::string_view no_longer_shared_text = "File is no longer shared";
inline constexpr std::string_view file_not_found_text = "File not found";
inline constexpr std::string_view not_regular_file_text = "Not a regular file";
inline constexpr std::string_view source_changed_text = "Source file changed";
inline constexpr std::string_view source_changed_hashing_text = "Source file changed during hashing";
inline constexpr std::string_view invalid_range_text = "Invalid download range";
inline constexpr std::string_view time_before_epoch_text = "second time provided was later than self";
inline constexpr std::string_view hash_cache_hit_line = "[ZELK Integrity] Hash cache hit";
inline constexpr std::string_view hash_calculated_line = "[ZELK Integrity] Download hash calculated";

// Entity tag -> lower-case hex digest of the whole file. The tag changes with the id, the size and the
// modification time, so entries never go stale; the map is emptied whole when it fills.
class download_hash_cache {
 public:
  explicit download_hash_cache(std::size_t capacity = hash_cache_capacity) : capacity_(capacity) {}
  std::optional<std::string> find(const std::string& tag);
  void insert(const std::string& tag, const std::string& digest);
  std::size_t size();

 private:
  std::size_t capacity_;
  std::mutex lock_;
  std::unordered_map<std::string, std::string> digests_;
};

// The start of "bytes=N-" (N decimal, one optional '+', no overflow); nothing for any other form.
std::optional<std::uint64_t> parse_download_range(std::string_view value);

// "\"{id}-{size}-{mtime in ns since 1970}\"".
std::string entity_tag(std::string_view id, std::uint64_t size, std::uint64_t mtime_sec, std::uint32_t mtime_nsec);

// "attachment; filename*=UTF-8''" with every byte of the name percent-encoded.
std::string content_disposition(std::string_view name);

// Hashes the open file from its first byte, `opened` being its metadata when it was opened: the file must
// end where it ended then and keep its modification time, so the digest belongs to the version the entity
// tag names. Else 412 "Source file changed" (it grew) or "Source file changed during hashing".
result<std::string> hash_open_file(int fd, const struct stat& opened);

struct download_stores {
  shared_file_store& files;
  download_hash_cache& hashes;
  credential_stores credentials;
};

runtime::task<http::response> handle_download(http::request& req, download_stores stores);

}  // namespace zelk::sharing
