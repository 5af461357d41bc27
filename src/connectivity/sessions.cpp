// The run's pairing code with its shared lockout, and the registry of issued session tokens.
#include "connectivity/sessions.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "json/uuid.hpp"
#include "runtime/fatal.hpp"

namespace zelk::connectivity {

namespace {

std::uint32_t os_random_u32() {
  std::uint32_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    ssize_t n = ::getrandom(out + filled, sizeof value - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("could not retrieve random bytes for the pairing code: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return value;
}

// The length is no secret; the digits are compared without an early exit.
bool same_code(std::string_view candidate, std::string_view code) {
  if (candidate.size() != pairing_code_length || code.size() != pairing_code_length) return false;
  return CRYPTO_memcmp(candidate.data(), code.data(), pairing_code_length) == 0;
}

}  // namespace

// Rejection sampling keeps every code equally likely: values past the last whole multiple of the
// range would otherwise favour the low codes.
std::string draw_pairing_code() {
  constexpr std::uint64_t range = pairing_code_max - pairing_code_min + 1;
  constexpr std::uint64_t space = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  constexpr std::uint64_t accepted_below = space - space % range;
  for (;;) {
    std::uint64_t v = os_random_u32();
    if (v < accepted_below) return std::to_string(pairing_code_min + v % range);
  }
}

std::string new_session_token() { return uuid::v4().simple() + uuid::v4().simple(); }

pairing_guard::pairing_guard(monotonic_clock clock, std::function<std::string()> code)
    : clock_(std::move(clock)), code_(std::move(code)) {}

void pairing_guard::purge(std::chrono::steady_clock::time_point now) {
  // The queue is in time order, so the expired entries are all at its front.
  while (!failures_.empty() && now - failures_.front() >= pairing_failure_window) failures_.pop_front();
}

bool pairing_guard::check(std::string_view candidate) {
  std::lock_guard guard(lock_);
  // Read after the lock so the queue's instants stay in order.
  auto now = clock_();
  purge(now);
  // A refusal during the lockout records nothing, so hammering the code does not lengthen it.
  if (failures_.size() >= pairing_lockout_failures) return false;
  std::string code = code_();
  if (same_code(candidate, code)) return true;
  failures_.push_back(now);
  return false;
}

std::size_t pairing_guard::recent_failures() {
  std::lock_guard guard(lock_);
  purge(clock_());
  return failures_.size();
}

std::optional<std::string> session_registry::issue(session_kind kind) {
  // The random draw happens before the lock is taken.
  std::string token = new_session_token();
  std::lock_guard guard(lock_);
  if (tokens_.size() >= capacity_) return std::nullopt;
  tokens_[token] = kind;
  return token;
}

session_kind session_registry::lookup(std::string_view token) {
  std::lock_guard guard(lock_);
  auto it = tokens_.find(token);
  return it == tokens_.end() ? session_kind::unknown : it->second;
}

bool session_registry::remove(std::string_view token) {
  std::lock_guard guard(lock_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  tokens_.erase(it);
  return true;
}

std::size_t session_registry::size() {
  std::lock_guard guard(lock_);
  return tokens_.size();
}

}  // namespace zelk::connectivity
