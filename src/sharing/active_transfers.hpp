// The downloads running now, by the transfer id their caller chose: a bound on how many run at once,
// cancellation by id and a listing for the window.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"
#include "json/uuid.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/result.hpp"

namespace zelk::sharing {

inline constexpr std::size_t max_active_transfers = 32;

inline constexpr std::string_view too_many_transfers_text = "Too many active transfers";
inline constexpr std::string_view transfer_id_exists_text = "Transfer ID already exists";
inline constexpr std::string_view transfer_not_active_text = "Transfer is no longer active";
inline constexpr std::string_view cancellation_log_prefix = "[ZELK Control] Cancellation requested: ";

enum class transfer_direction { download = 1, upload = 2 };
std::string_view direction_text(transfer_direction d);

struct active_transfer {
  runtime::cancel_token cancel;
  transfer_direction direction = transfer_direction::download;
};

// One item of the get_active_transfers answer.
struct active_transfer_info {
  uuid id;
  std::string direction;
  bool cancelled = false;
  static constexpr std::string_view record_name = "ActiveTransferInfo";
  static constexpr auto fields = std::make_tuple(json::field("id", &active_transfer_info::id),
                                                 json::field("direction", &active_transfer_info::direction),
                                                 json::field("cancelled", &active_transfer_info::cancelled));
};

class active_transfer_guard;

// The lock is held for one map operation only, never across a wait; tokens are tripped after it is let go.
class active_transfer_registry {
 public:
  explicit active_transfer_registry(std::size_t capacity = max_active_transfers) : capacity_(capacity) {}
  active_transfer_registry(const active_transfer_registry&) = delete;
  active_transfer_registry& operator=(const active_transfer_registry&) = delete;

  // A full table refuses before a duplicate id is looked for, so a full table answers "Too many…" for both.
  result<active_transfer_guard> register_transfer(const uuid& id);
  // Trips the entry's token and logs the request; the entry stays until its download ends.
  result<void> cancel(const uuid& id);
  std::vector<active_transfer_info> list();
  std::size_t size();

 private:
  friend class active_transfer_guard;
  void release(const uuid& id);

  std::size_t capacity_;
  std::mutex lock_;
  std::unordered_map<uuid, active_transfer> entries_;
};

// Owned by one download: holds its registration and removes it when dropped, however the download ends
// (an answer, an error, or its task abandoned and destroyed).
class active_transfer_guard {
 public:
  active_transfer_guard(active_transfer_guard&& other) noexcept;
  active_transfer_guard& operator=(active_transfer_guard&&) = delete;
  active_transfer_guard(const active_transfer_guard&) = delete;
  active_transfer_guard& operator=(const active_transfer_guard&) = delete;
  ~active_transfer_guard();

  const uuid& id() const { return id_; }
  // A clone of the registered token: the download watches it.
  const runtime::cancel_token& token() const { return token_; }

 private:
  friend class active_transfer_registry;
  active_transfer_guard(active_transfer_registry* owner, uuid id, runtime::cancel_token token)
      : owner_(owner), id_(id), token_(std::move(token)) {}

  active_transfer_registry* owner_;
  uuid id_;
  runtime::cancel_token token_;
};

// The command bodies: JSON null, or the JSON array of active_transfer_info.
result<std::string> cancel_transfer(active_transfer_registry& transfers, const uuid& id);
std::string get_active_transfers(active_transfer_registry& transfers);

}  // namespace zelk::sharing
