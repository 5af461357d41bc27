// The pairing code, its failure lockout and the session tokens that pairing issues.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::connectivity {

enum class session_kind : int { browser = 0, desktop = 1, unknown = 2 };

// The request header that carries a session token on every route that needs one.
inline constexpr std::string_view session_header = "x-zelk-token";

inline constexpr std::size_t max_session_tokens = 32;
inline constexpr std::size_t session_token_length = 64;
inline constexpr std::string_view session_limit_text = "Session limit reached";

inline constexpr std::size_t pairing_code_length = 6;
inline constexpr unsigned pairing_code_min = 100000;
inline constexpr unsigned pairing_code_max = 999999;
// A failure counts against the code while it is younger than the window.
inline constexpr auto pairing_failure_window = std::chrono::seconds(60);
inline constexpr std::size_t pairing_lockout_failures = 5;

// The monotonic clock the stores read; tests replace it to move time without sleeping.
using monotonic_clock = std::function<std::chrono::steady_clock::time_point()>;

// A fresh six-digit code, every value equally likely; the services object keeps the run's one.
std::string draw_pairing_code();

// A fresh token: two UUID v4 in simple form back to back (64 lower-case hex digits).
std::string new_session_token();

// The code check with its lockout. One instance guards the whole desktop, so the failures of all
// clients and routes count together.
class pairing_guard {
 public:
  // `code` answers the code to compare with; it is asked only when a comparison is made.
  pairing_guard(monotonic_clock clock, std::function<std::string()> code);

  // True when the candidate is the code and the code is not locked out; every refused comparison
  // is recorded, while a refusal because of the lockout records nothing.
  bool check(std::string_view candidate);

  // Failures that still count at the clock's present instant.
  std::size_t recent_failures();

 private:
  void purge(std::chrono::steady_clock::time_point now);

  monotonic_clock clock_;
  std::function<std::string()> code_;
  std::mutex lock_;
  std::deque<std::chrono::steady_clock::time_point> failures_;  // oldest first
};

// Issued session tokens and who holds them. Never holds its lock across a wait.
class session_registry {
 public:
  explicit session_registry(std::size_t capacity = max_session_tokens) : capacity_(capacity) {}

  std::optional<std::string> issue(session_kind kind);
  session_kind lookup(std::string_view token);
  bool remove(std::string_view token);
  std::size_t size();

 private:
  std::size_t capacity_;
  std::mutex lock_;
  std::map<std::string, session_kind, std::less<>> tokens_;
};

}  // namespace zelk::connectivity
