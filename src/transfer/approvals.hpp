// Receiver approval of offers from paired desktops: the approval store, its routes and the window's two operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "connectivity/sessions.hpp"
#include "http/server.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "runtime/ascii.hpp"
#include "runtime/result.hpp"
#include "transfer/wire.hpp"

namespace zelk::transfer {

class services;

inline constexpr std::size_t max_approvals = 64;
inline constexpr std::size_t max_approvals_per_session = 4;
inline constexpr auto approval_lifetime = std::chrono::seconds(120);
using connectivity::session_header;

inline constexpr std::string_view desktop_session_required_text = "Desktop session required";
inline constexpr std::string_view invalid_filename_text = "Invalid filename";
inline constexpr std::string_view invalid_hash_text = "Invalid SHA-256 hash";
inline constexpr std::string_view approvals_full_text = "Approval registry full";
inline constexpr std::string_view too_many_requests_text = "Too many outstanding requests";
inline constexpr std::string_view request_not_found_text = "Request expired or not found";
inline constexpr std::string_view access_denied_text = "Access denied";
inline constexpr std::string_view already_answered_text = "Request already answered";
inline constexpr std::string_view approval_not_found_text = "Approval expired or not found";
inline constexpr std::string_view approval_required_text = "Receiver approval required";
inline constexpr std::string_view single_file_required_text = "Single-file approval required";
inline constexpr std::string_view metadata_mismatch_text = "Transfer metadata mismatch";

enum class approval_state : std::uint8_t { pending = 0, accepted = 1, declined = 2 };

// "pending", "accepted" or "declined".
std::string_view approval_state_text(approval_state s);

struct approval_entry {
  std::string owner_token;  // the desktop session that made the offer
  std::string name;         // the file name, or a batch's summary name
  std::string sha256;       // lower case
  std::uint64_t size = 0;
  std::optional<transfer_manifest> manifest;  // present for a batch only
  std::chrono::steady_clock::time_point created;
  approval_state state = approval_state::pending;
};

// Whole seconds left of the lifetime: 120 only at the very instant of creation, 0 once it has run out.
// A clock reading earlier than `created` counts as no time passed.
std::uint64_t expires_in(std::chrono::steady_clock::time_point created, std::chrono::steady_clock::time_point now);

// The public view of an entry at the instant `now`.
approval_response approval_response_of(const uuid& id, const approval_entry& entry,
                                       std::chrono::steady_clock::time_point now);

// 64 hex digits in either case.
bool is_sha256_hex(std::string_view text);

// The header's first value when every byte is visible ASCII or a tab; otherwise the empty text.
std::string session_header_value(const http::request& req);

class approval_registry {
 public:
  using map_type = std::unordered_map<uuid, approval_entry>;

  // Entries whose owner's session has gone from `sessions` are purged.
  explicit approval_registry(connectivity::session_registry& sessions,
                             connectivity::monotonic_clock clock = std::chrono::steady_clock::now);

  // One holding of the store's lock. Taking it purges at once, so no operation ever sees a stale entry.
  // The lock is a plain mutex held for bounded work only: never keep a holding across a co_await.
  class holding {
   public:
    // Removes entries 120 s old or older and those whose owner's session is gone.
    void purge_expired_approvals();
    // Stores the entry; answers one it replaced.
    std::optional<approval_entry> insert_approval(const uuid& id, approval_entry entry);
    std::optional<approval_entry> remove_approval(const uuid& id);
    std::size_t count_session_approvals(std::string_view token) const;
    approval_entry* find(const uuid& id);
    std::size_t size() const { return owner_->entries_.size(); }
    const map_type& entries() const { return owner_->entries_; }
    std::chrono::steady_clock::time_point now() const { return owner_->clock_(); }
    // The entry's public view with expires_in at the present instant.
    struct approval_response response_of(const uuid& id, const approval_entry& entry) const {
      return approval_response_of(id, entry, now());
    }

   private:
    friend class approval_registry;
    explicit holding(approval_registry* owner);
    approval_registry* owner_;
    std::unique_lock<std::mutex> guard_;
  };

  holding lock();

 private:
  connectivity::session_registry& sessions_;
  connectivity::monotonic_clock clock_;
  std::mutex mutex_;
  map_type entries_;
};

// The desktop session of the caller's x-zelk-token, or 401 "Desktop session required".
result<std::string> require_desktop_session(const http::request& req, connectivity::session_registry& sessions);

http::response write_approval_response(const approval_response& r);
// One approval as the window reads it: the same keys in the same order.
std::string write_incoming_request(const approval_response& r);
// A JSON array of write_incoming_request items; "[]" when empty.
std::string write_incoming_requests(const std::vector<approval_response>& items);

// Every pending approval, in the store's order (the get_incoming_requests command).
std::vector<approval_response> get_incoming_requests(approval_registry& reg);

// Answers one pending approval (the respond_to_request command): "Request expired or not found" or
// "Request already answered" on failure.
result<approval_response> respond_to_request(approval_registry& reg, const uuid& id, bool accept);

// Checks that the approval is this token's accepted single-file approval of exactly this file and removes
// it, so one approval opens one upload. The digest compares without regard to ASCII case. Every refusal is
// of kind forbidden.
result<void> consume_file_approval(approval_registry& reg, std::string_view token, const uuid& approval_id,
                                   std::string_view name, std::uint64_t size, std::string_view sha256);

// POST /transfer/request, GET /transfer/status?id=, POST /transfer/cancel?id=.
runtime::task<http::response> handle_transfer_request(http::request& req, services& s);
runtime::task<http::response> handle_transfer_status(http::request& req, services& s);
runtime::task<http::response> handle_transfer_cancel(http::request& req, services& s);

}  // namespace zelk::transfer
