// The approval store and its routes: an offer waits here until the receiving user answers it or it runs out.
#include "transfer/approvals.hpp"

#include <utility>

#include "http/readers.hpp"
#include "json/writer.hpp"
#include "platform/sha256.hpp"
#include "runtime/fatal.hpp"
#include "runtime/hex.hpp"
#include "transfer/file_names.hpp"
#include "transfer/services.hpp"

namespace zelk::transfer {

namespace {


// Tab is listed apart because it lies below the printable range. That range starts at the space,
// 0x20, and stops at '~', 0x7E, so DEL (0x7F) is refused.
constexpr unsigned char tab_byte = 0x09;
constexpr unsigned char first_visible_byte = 0x20;
constexpr unsigned char last_visible_byte = 0x7E;


// Both the countdown shown to callers and the purge measure age through this, so they agree on
// when an entry runs out. Without the clamp, a `created` later than `now` would give a negative
// age and a countdown above 120.
std::chrono::steady_clock::duration elapsed_since(std::chrono::steady_clock::time_point created,
                                                  std::chrono::steady_clock::time_point now) {
  if (now < created) return std::chrono::steady_clock::duration::zero();
  return now - created;
}

// The approval of `id` if the caller owns it, else the 404 both routes answer (one text per cause, so a
// caller learns nothing of approvals it does not own beyond the status).
result<approval_entry*> owned_approval(approval_registry::holding& held, const uuid& id, const std::string& token) {
  auto* entry = held.find(id);
  if (!entry) return fail(error_kind::not_found, std::string(request_not_found_text));
  if (entry->owner_token != token) return fail(error_kind::not_found, std::string(access_denied_text));
  return entry;
}

}  // namespace

std::string_view approval_state_text(approval_state s) {
  switch (s) {
    case approval_state::pending:
      return approval_pending_text;
    case approval_state::accepted:
      return approval_accepted_text;
    case approval_state::declined:
      return approval_declined_text;
  }
  // The switch has no default label; only a value outside the three enumerators gets here.
  fatal("impossible approval state");
}

std::uint64_t expires_in(std::chrono::steady_clock::time_point created, std::chrono::steady_clock::time_point now) {
  auto elapsed = elapsed_since(created, now);
  // Returning early keeps the remainder below positive, so the cast to unsigned cannot wrap. The
  // limit is inclusive, as in the purge. During the last second, say at 119.4 s, the result is
  // already 0 although the entry stays in the store until 120 s.
  if (elapsed >= approval_lifetime) return 0;
  // Truncation of a positive remainder is the floor: any fraction of the first second already gives 119.
  auto remaining = std::chrono::duration_cast<std::chrono::seconds>(approval_lifetime - elapsed);
  return static_cast<std::uint64_t>(remaining.count());
}

// The owner token and the manifest are left out of the view; the token is what proves ownership in
// the routes.
approval_response approval_response_of(const uuid& id, const approval_entry& entry,
                                       std::chrono::steady_clock::time_point now) {
  approval_response r;
  r.id = id;
  r.name = entry.name;
  r.size = entry.size;
  r.sha256 = entry.sha256;
  r.state = std::string(approval_state_text(entry.state));
  r.expires_in = expires_in(entry.created, now);
  return r;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == platform::sha256_hex_size && is_hex_text(text);
}

std::string session_header_value(const http::request& req) {
  auto value = req.header(session_header);
  if (!value) return {};
  for (char c : *value) {
    // Bytes from 0x80 up compare as 128 to 255 whether or not char is signed, so they fail the
    // upper bound.
    auto b = static_cast<unsigned char>(c);
    if (b != tab_byte && (b < first_visible_byte || b > last_visible_byte)) return {};
  }
  return std::string(*value);
}

// Only a reference to the sessions is kept, so they must outlive this registry.
approval_registry::approval_registry(connectivity::session_registry& sessions, connectivity::monotonic_clock clock)
    : sessions_(sessions), clock_(std::move(clock)) {}

// Constructing a holding locks the mutex, and destroying it unlocks. The mutex is not recursive: a
// thread that calls lock() while it still has a holding would block itself.
approval_registry::holding::holding(approval_registry* owner) : owner_(owner), guard_(owner->mutex_) {}

approval_registry::holding approval_registry::lock() {
  holding held(this);
  held.purge_expired_approvals();
  return held;
}

// The session lookup runs with this store's mutex held, so it must never call back into lock().
// One clock reading serves the whole sweep, and erase hands back the next iterator, so the loop
// steps forward only when it keeps an entry.
void approval_registry::holding::purge_expired_approvals() {
  auto at = now();
  auto& entries = owner_->entries_;
  for (auto it = entries.begin(); it != entries.end();) {
    bool expired = elapsed_since(it->second.created, at) >= approval_lifetime;
    if (expired || owner_->sessions_.lookup(it->second.owner_token) == connectivity::session_kind::unknown)
      it = entries.erase(it);
    else
      ++it;
  }
}

// An existing entry is assigned over explicitly, because emplace would leave it untouched. A
// replacement does not change size().
std::optional<approval_entry> approval_registry::holding::insert_approval(const uuid& id, approval_entry entry) {
  auto& entries = owner_->entries_;
  std::optional<approval_entry> replaced;
  if (auto it = entries.find(id); it != entries.end()) {
    replaced = std::move(it->second);
    it->second = std::move(entry);
    return replaced;
  }
  entries.emplace(id, std::move(entry));
  return replaced;
}

std::optional<approval_entry> approval_registry::holding::remove_approval(const uuid& id) {
  auto& entries = owner_->entries_;
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  // Moved out first, since erase destroys the node. Pointers that find gave for this id dangle
  // afterwards.
  std::optional<approval_entry> removed = std::move(it->second);
  entries.erase(it);
  return removed;
}

// State is not looked at: accepted and declined entries count too, and hold their place until they
// are consumed, cancelled or purged.
std::size_t approval_registry::holding::count_session_approvals(std::string_view token) const {
  std::size_t n = 0;
  for (const auto& [id, entry] : owner_->entries_) {
    if (entry.owner_token == token) ++n;
  }
  return n;
}

// The pointer leads into the map itself, so use it only while the holding lives and the entry has
// not been removed.
approval_entry* approval_registry::holding::find(const uuid& id) {
  auto it = owner_->entries_.find(id);
  return it == owner_->entries_.end() ? nullptr : &it->second;
}

result<std::string> require_desktop_session(const http::request& req, connectivity::session_registry& sessions) {
  auto token = session_header_value(req);
  if (sessions.lookup(token) != connectivity::session_kind::desktop)
    return fail(error_kind::unauthorized, std::string(desktop_session_required_text));
  return token;
}

http::response write_approval_response(const approval_response& r) { return http::json_response(json::write(r)); }

std::string write_incoming_request(const approval_response& r) { return json::write(r); }

std::string write_incoming_requests(const std::vector<approval_response>& items) { return json::write(items); }

// The views are copies and outlive the lock. Each one reads the clock anew, so two offers made
// together may differ by a second.
std::vector<approval_response> get_incoming_requests(approval_registry& reg) {
  std::vector<approval_response> pending;
  auto held = reg.lock();
  for (const auto& [id, entry] : held.entries()) {
    if (entry.state == approval_state::pending) pending.push_back(held.response_of(id, entry));
  }
  return pending;
}

result<approval_response> respond_to_request(approval_registry& reg, const uuid& id, bool accept) {
  auto held = reg.lock();
  auto* entry = held.find(id);
  if (!entry) return fail(std::string(request_not_found_text));
  if (entry->state != approval_state::pending) return fail(std::string(already_answered_text));
  // The change is made in place and `created` stays as it was, so an answer does not extend the
  // lifetime: an offer accepted after 100 s leaves 20 s to start the upload.
  entry->state = accept ? approval_state::accepted : approval_state::declined;
  return held.response_of(id, *entry);
}

// Checks and removal share one holding, so of two uploads racing with the same approval one
// succeeds and the other finds nothing. A refused attempt leaves the approval in place.
result<void> consume_file_approval(approval_registry& reg, std::string_view token, const uuid& approval_id,
                                   std::string_view name, std::uint64_t size, std::string_view sha256) {
  auto held = reg.lock();
  auto* entry = held.find(approval_id);
  if (!entry) return fail(error_kind::forbidden, std::string(approval_not_found_text));
  if (entry->owner_token != token) return fail(error_kind::forbidden, std::string(access_denied_text));
  if (entry->state != approval_state::accepted) return fail(error_kind::forbidden, std::string(approval_required_text));
  if (entry->manifest) return fail(error_kind::forbidden, std::string(single_file_required_text));
  // Only the incoming digest is lowered, as the stored one already is. The name must match byte
  // for byte.
  if (entry->name != name || entry->size != size || entry->sha256 != ascii_lower(sha256))
    return fail(error_kind::forbidden, std::string(metadata_mismatch_text));
  held.remove_approval(approval_id);
  return {};
}

runtime::task<http::response> handle_transfer_request(http::request& req, services& s) {
  // The body is awaited before any lock is taken, and its errors take precedence over a missing
  // session.
  auto body = co_await http::read_json<file_offer>(req);
  if (!body) co_return body.take_error();
  auto& offer = *body;

  auto session = require_desktop_session(req, s.sessions);
  if (!session) co_return session.take_error();
  auto& token = *session;
  // The session may have been revoked since the first look; the offer answers that, its size and its limits
  // as an invalid offer (the upload's initialisation refuses the same size as too large).
  if (s.sessions.lookup(token) != connectivity::session_kind::desktop)
    co_return http::refuse(error_kind::invalid, desktop_session_required_text);
  if (!is_valid_file_name(offer.name)) co_return http::refuse(error_kind::invalid, invalid_filename_text);
  if (offer.size > max_file_size) co_return http::refuse(error_kind::invalid, file_too_large_text);
  if (!is_sha256_hex(offer.sha256)) co_return http::refuse(error_kind::invalid, invalid_hash_text);

  approval_response answer;
  {
    auto held = s.approvals.lock();
    // Counting and inserting happen under one holding, so two requests cannot both take the last
    // place. A session with four entries is refused its fifth.
    if (held.size() >= max_approvals) co_return http::refuse(error_kind::invalid, approvals_full_text);
    if (held.count_session_approvals(token) >= max_approvals_per_session)
      co_return http::refuse(error_kind::invalid, too_many_requests_text);
    auto id = uuid::v4();
    approval_entry entry;
    entry.owner_token = token;
    entry.name = offer.name;
    entry.sha256 = ascii_lower(offer.sha256);
    entry.size = offer.size;
    entry.created = held.now();
    entry.state = approval_state::pending;
    // Built before the entry is moved into the store. The clock is read again here, so a new offer
    // normally reports 119 seconds.
    answer = held.response_of(id, entry);
    held.insert_approval(id, std::move(entry));
  }
  co_return write_approval_response(answer);
}

runtime::task<http::response> handle_transfer_status(http::request& req, services& s) {
  auto query = http::read_query<id_query>(req);
  if (!query) co_return query.take_error();
  auto id = query->id;
  auto session = require_desktop_session(req, s.sessions);
  if (!session) co_return session.take_error();
  auto& token = *session;

  approval_response answer;
  {
    auto held = s.approvals.lock();
    auto owned = owned_approval(held, id, token);
    // An offer that has expired, been cancelled or been consumed is no longer stored, so polling
    // it ends in a 404 rather than a final state.
    if (!owned) co_return owned.take_error();
    answer = held.response_of(id, **owned);
  }
  co_return write_approval_response(answer);
}

runtime::task<http::response> handle_transfer_cancel(http::request& req, services& s) {
  auto query = http::read_query<id_query>(req);
  if (!query) co_return query.take_error();
  auto id = query->id;
  auto session = require_desktop_session(req, s.sessions);
  if (!session) co_return session.take_error();
  auto& token = *session;

  {
    auto held = s.approvals.lock();
    auto owned = owned_approval(held, id, token);
    if (!owned) co_return owned.take_error();
    // Works in every state: cancelling an accepted offer makes the later upload fail as not found,
    // and a second cancel gets the 404.
    held.remove_approval(id);
  }
  co_return http::no_content();
}

}  // namespace zelk::transfer
