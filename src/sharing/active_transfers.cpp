// The active-transfer table: registration with its guard, cancellation and the listing.
#include "sharing/active_transfers.hpp"

#include "runtime/log.hpp"

namespace zelk::sharing {

// Keeps a locked table of running downloads and ties each entry's life to a guard.
// register_transfer stores a cancel token and gives the guard its counterpart, cancel trips it
// through the table, and the guard's destructor takes the entry out through release. The guard
// holds a plain pointer to its registry, so the registry must outlive every guard.
std::string_view direction_text(transfer_direction d) {
  return d == transfer_direction::download ? "download" : "upload";
}

result<active_transfer_guard> active_transfer_registry::register_transfer(const uuid& id) {
  runtime::cancel_token token;
  {
    std::lock_guard g(lock_);
    if (entries_.size() >= capacity_) return fail(std::string(too_many_transfers_text));
    if (entries_.contains(id)) return fail(std::string(transfer_id_exists_text));
    entries_.emplace(id, active_transfer{token, transfer_direction::download});
  }
  // Made after the lock is let go, because dropping a guard takes the same mutex, which is not
  // recursive.
  return active_transfer_guard(this, id, std::move(token));
}

result<void> active_transfer_registry::cancel(const uuid& id) {
  std::optional<runtime::cancel_token> token;
  {
    std::lock_guard g(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return fail(std::string(transfer_not_active_text));
    // Copied out so the token can be tripped after unlocking, even if the download ends and its
    // entry is erased in between.
    token = it->second.cancel;
  }
  token->cancel();
  log::line(std::string(cancellation_log_prefix) + id.hyphenated());
  return {};
}

std::vector<active_transfer_info> active_transfer_registry::list() {
  std::vector<active_transfer_info> out;
  std::lock_guard g(lock_);
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_)
    out.push_back(active_transfer_info{id, std::string(direction_text(entry.direction)), entry.cancel.is_cancelled()});
  return out;
}

std::size_t active_transfer_registry::size() {
  std::lock_guard g(lock_);
  return entries_.size();
}

void active_transfer_registry::release(const uuid& id) {
  std::lock_guard g(lock_);
  entries_.erase(id);
}

active_transfer_guard::active_transfer_guard(active_transfer_guard&& other) noexcept
    : owner_(other.owner_), id_(other.id_), token_(other.token_) {
  // Returning a guard inside a result moves it; without this the emptied source would erase the
  // live entry when destroyed.
  other.owner_ = nullptr;
}

active_transfer_guard::~active_transfer_guard() {
  if (owner_) owner_->release(id_);
}

result<std::string> cancel_transfer(active_transfer_registry& transfers, const uuid& id) {
  auto cancelled = transfers.cancel(id);
  if (!cancelled) return cancelled.take_error();
  return std::string("null");
}

std::string get_active_transfers(active_transfer_registry& transfers) { return json::write(transfers.list()); }

}  // namespace zelk::sharing
