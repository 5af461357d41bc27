// The browser upload route: credential part first, then the file part streamed into a staging file that
// is placed under its final name without replacing anything.
#include "sharing/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "http/status.hpp"
#include "json/uuid.hpp"
#include "platform/beneath.hpp"
#include "platform/placement.hpp"
#include "platform/platform.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/system_error.hpp"
#include "runtime/unique_fd.hpp"
#include "sharing/multipart.hpp"
#include "transfer/file_names.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitables for a mismatched delete once it inlines them
// into a large coroutine: a false positive of its inliner, not a fault here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::sharing {

namespace {

namespace fs = std::filesystem;

// The staging file of one upload, in the staging folder held open. Unless it was placed, it is removed when
// the request ends in any way, the connection dropping or the task being torn down included.
struct staged_file {
  unique_fd fd;
  unique_fd folder;  // the receive folder, everything below resolved beneath it
  unique_fd staging;
  std::string name;
  bool placed = false;
  staged_file() = default;
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;
  ~staged_file() { discard(); }
  void discard() {
    fd.reset();
    if (!placed && !name.empty()) ::unlinkat(staging.get(), name.c_str(), 0);
    name.clear();
  }
};

struct prepared {
  std::shared_ptr<staged_file> file;
  std::string destination;  // beneath the receive folder
};

// Opens the receive folder and makes the staging folder beneath it without following links, then a new
// staging file; refuses a name already taken so the browser hears about it before sending the whole file.
result<prepared> prepare_upload(const fs::path& folder, const std::string& name) {
  prepared out;
  out.file = std::make_shared<staged_file>();
  auto& staged = *out.file;
  staged.folder = platform::open_folder(folder, false);
  if (!staged.folder) return fail(os_error_text(errno));
  staged.staging = platform::make_folders_beneath(staged.folder.get(), platform::partial_folder_name, 0777);
  if (!staged.staging) return fail(os_error_text(errno));
  out.destination = name;
  struct stat st {};
  if (::fstatat(staged.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(os_error_text(EEXIST));
  std::string staging_name = uuid::v4().hyphenated() + std::string(platform::partial_file_suffix);
  staged.fd.reset(::openat(staged.staging.get(), staging_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!staged.fd) return fail(os_error_text(errno));
  staged.name = std::move(staging_name);
  return out;
}

// Makes the file durable, then gives it its final name; a name that appeared meanwhile is never replaced,
// and only the very file written is placed.
result<void> place_upload(staged_file& file, const std::string& destination) {
  if (::fdatasync(file.fd.get()) != 0) return fail(os_error_text(errno));
  auto placed = platform::place_no_replace(
      platform::placement_request{file.fd.get(), file.staging.get(), file.name, file.folder.get(), destination});
  if (!placed && placed.error_kind() == error_kind::conflict) return fail(os_error_text(EEXIST));
  if (!placed) return fail(placed.error_text());
  file.placed = true;
  return {};
}

runtime::task<result<void>> write_piece(std::shared_ptr<staged_file> file, std::shared_ptr<std::vector<char>> buffer,
                                        std::size_t size) {
  auto write = [file, buffer, size] { return write_all(file->fd.get(), buffer->data(), size); };
  co_return co_await runtime::blocking(std::move(write));
}

http::response parse_failure() { return http::refuse(error_kind::invalid, multipart_parse_text); }

// Copies the file part into the staging file through a 256 KiB buffer and places it once the part ended.
runtime::task<http::response> receive_into(multipart_reader& parts, std::shared_ptr<staged_file> file,
                                           std::string destination, std::string name, std::uint64_t max_bytes) {
  auto buffer = std::make_shared<std::vector<char>>(upload_write_buffer);
  std::size_t filled = 0;
  std::uint64_t count = 0;
  for (;;) {
    auto n = co_await parts.read(std::span<char>(buffer->data() + filled, buffer->size() - filled));
    if (!n) co_return parse_failure();
    count += *n;
    // The piece that carries the count past the limit is never written.
    if (count > max_bytes) co_return http::refuse(error_kind::too_large, max_file_size_text);
    filled += *n;
    if ((*n == 0 && filled > 0) || filled == buffer->size()) {
      auto written = co_await write_piece(file, buffer, filled);
      if (!written) co_return http::refuse(error_kind::failed, written.error_text());
      filled = 0;
    }
    if (*n == 0) break;
  }
  auto place = [file, destination] { return place_upload(*file, destination); };
  auto placed = co_await runtime::blocking(std::move(place));
  if (!placed) co_return http::refuse(error_kind::failed, placed.error_text());
  co_return http::text_response(std::string(file_received_prefix) + name);
}

runtime::task<http::response> receive_browser_upload(http::request& req, credential_stores credentials,
                                                     browser_upload_options options,
                                                     std::filesystem::path downloads_folder) {
  auto boundary = multipart_boundary(req.header("content-type"));
  if (!boundary) co_return http::refuse(error_kind::invalid, invalid_boundary_text);
  auto idle = options.idle_limit;
  multipart_reader parts([&req, idle](std::span<char> buffer) { return req.read_some(buffer, idle); }, *boundary);
  parts.limit_reading(unproved_upload_bytes);

  auto first = co_await parts.next_part();
  if (!first) co_return parse_failure();
  if (!*first || (*first)->name != std::optional<std::string>("pairing"))
    co_return http::refuse(error_kind::unauthorized, pairing_code_required_text);

  // The credential is read only as far as a credential can reach.
  std::string raw(max_credential_part_bytes, '\0');
  std::size_t have = 0;
  while (have < raw.size()) {
    auto n = co_await parts.read(std::span<char>(raw.data() + have, raw.size() - have));
    if (!n) co_return parse_failure();
    if (*n == 0) break;
    have += *n;
  }
  raw.resize(have);
  bool longer = false;
  if (have == max_credential_part_bytes) {
    char probe = 0;
    auto n = co_await parts.read(std::span<char>(&probe, 1));
    if (!n) co_return parse_failure();
    longer = *n > 0;
  }
  if (longer) {
    // No token is this long: a failed pairing-code attempt, as for any length but the token's.
    (void)credentials.pairing.check(raw);
    co_return http::refuse(error_kind::unauthorized, incorrect_pairing_code_text);
  }
  // The credential part has ended: what follows is bounded by the file rules.
  parts.limit_reading(std::nullopt);
  std::string credential = decode_text_part(raw, (*first)->charset);
  if (credentials.sessions.lookup(credential) == connectivity::session_kind::desktop)
    co_return http::refuse(error_kind::forbidden, desktop_upload_text);
  if (!check_pairing_or_session(credential, credentials))
    co_return http::refuse(error_kind::unauthorized, incorrect_pairing_code_text);

  auto folder = platform::receive_base_folder(downloads_folder);
  if (!folder) co_return http::refuse(error_kind::failed, downloads_not_found_text);
  // Closures that hold strings are named, never temporaries inside co_await (g++ 12 destroys those twice).
  auto create = [f = *folder]() -> result<void> {
    if (!platform::open_folder(f, true)) return fail(os_error_text(errno));
    return {};
  };
  auto created = co_await runtime::blocking(std::move(create));
  if (!created) co_return http::refuse(error_kind::failed, created.error_text());
  auto second = co_await parts.next_part();
  if (!second) co_return parse_failure();
  if (!*second) co_return http::refuse(error_kind::invalid, no_file_received_text);
  std::string name = (*second)->filename.value_or(std::string(unnamed_upload_name));
  if (!transfer::is_valid_file_name(name)) co_return http::refuse(error_kind::invalid, invalid_filename_text);

  auto prepare = [f = *folder, name] { return prepare_upload(f, name); };
  auto staged = co_await runtime::blocking(std::move(prepare));
  if (!staged) co_return http::refuse(error_kind::failed, staged.error_text());
  auto file = staged->file;
  auto answer = co_await receive_into(parts, file, staged->destination, name, options.max_file_bytes);
  // The staging file is gone before the answer leaves, whatever went wrong.
  if (!file->placed) {
    auto discard = [file] { file->discard(); };
    co_await runtime::blocking(std::move(discard));
  }
  co_return answer;
}

}  // namespace

runtime::task<http::response> handle_upload(http::request& req, credential_stores credentials,
                                            browser_upload_options options, std::filesystem::path downloads_folder) {
  auto res = co_await receive_browser_upload(req, credentials, options, std::move(downloads_folder));
  // A refused or broken upload leaves its reason on standard error, as the desktop uploads do.
  if (http::is_refusal_status(res.status))
    log::line(std::string(upload_failed_log_prefix) + std::to_string(res.status) + "): " + res.body);
  co_return res;
}

}  // namespace zelk::sharing
