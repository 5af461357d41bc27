// The receiving desktop's book of incoming files and the routes that open, report and withdraw an upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "http/server.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/result.hpp"
#include "transfer/approvals.hpp"

namespace zelk::transfer {

inline constexpr std::size_t max_transfers = 1024;

inline constexpr std::string_view invalid_session_text = "Invalid session";
inline constexpr std::string_view transfer_not_found_text = "Transfer not found";
inline constexpr std::string_view transfer_cancelled_text = "Transfer cancelled";
inline constexpr std::string_view transfer_completed_text = "Transfer already completed";
inline constexpr std::string_view registry_full_text = "Transfer registry full";

// One incoming file. The text and path fields never change after creation; `completed` and `cancelled`
// are read and written only while `lock` is held.
struct transfer_entry {
  std::string sha256;       // lower case
  std::string owner_token;  // every request on the entry must carry this token
  std::string name;         // for log lines; a batch file's relative path
  // The receive folder; the two paths after it are relative to it and resolved beneath it without
  // following links, so nothing planted under the folder leads out of it.
  std::filesystem::path folder;
  std::filesystem::path partial_path;
  std::filesystem::path destination_path;
  std::uint64_t size = 0;
  bool completed = false;
  bool cancelled = false;
  // Held for a whole upload request, so status and cancel of the same id wait for it.
  runtime::async_mutex lock;
};

// Map from transfer id to entry behind an asynchronous lock. Lock order: never wait for an entry's lock
// while holding this one, nor for this one while holding an entry's.
class transfer_registry {
 public:
  explicit transfer_registry(std::size_t capacity = max_transfers) : capacity_(capacity) {}

  runtime::async_mutex& mutex() { return mutex_; }
  std::size_t capacity() const { return capacity_; }

  // The caller holds mutex() for these.
  std::size_t size() const { return entries_.size(); }
  void insert(const uuid& id, std::shared_ptr<transfer_entry> entry) { entries_[id] = std::move(entry); }
  std::shared_ptr<transfer_entry> get(const uuid& id) const;
  void erase(const uuid& id) { entries_.erase(id); }

 private:
  std::size_t capacity_;
  runtime::async_mutex mutex_;
  std::unordered_map<uuid, std::shared_ptr<transfer_entry>> entries_;
};

// Creates the file `name` in the open folder `dir` empty with create-new semantics (it must not exist yet,
// not even as a link) and closes it at once.
result<void> create_new_empty_file(int dir, const std::string& name);

// Partial files untouched for this long are left from earlier runs: the registry does not outlive the
// process, and a running instance's partial files are written to far more often.
inline constexpr auto stale_partial_age = std::chrono::hours(24);

// Removes the stale partial files of the receive folder (its own partial folder and each batch's); answers
// how many went. Failures are skipped: whatever stays is tried again at the next start.
std::size_t remove_stale_partial_files(const std::filesystem::path& base,
                                       std::filesystem::file_time_type::duration age = stale_partial_age);

// Any known session (browser or desktop) through x-zelk-token, or 401 "Invalid session".
result<std::string> require_session(const http::request& req, connectivity::session_registry& sessions);

// The entry under the id, or 404 "Transfer not found"; holds the registry lock for the lookup only.
runtime::task<result<std::shared_ptr<transfer_entry>>> find_transfer(transfer_registry& reg, uuid id);

http::response write_transfer_status(const transfer_status& status);
// The sending side's reading of a status answer: "error decoding response body" when it is not one.
result<transfer_status> read_transfer_status(std::string_view body);

// POST /resume/init, GET /resume/status?id=, POST /resume/cancel?id=.
runtime::task<http::response> handle_resume_init(http::request& req, services& s);
runtime::task<http::response> handle_resume_status(http::request& req, services& s);
runtime::task<http::response> handle_resume_cancel(http::request& req, services& s);

}  // namespace zelk::transfer
