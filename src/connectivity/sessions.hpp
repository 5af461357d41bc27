// The pairing code, its failure lockout and the session tokens that pairing issues.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::connectivity {

enum class session_kind : int { browser = 0, desktop = 1, unknown = 2 };

inline constexpr std::size_t max_session_tokens = 32;

// The run's six-digit code, drawn on first use.
const std::string& pairing_code();

// The one pairing-code test: constant-time, with the shared five-failures-in-60-s lockout.
bool check_pairing_code(std::string_view candidate);

// Byte-for-byte lookup; unknown for any token the registry does not hold.
session_kind lookup_session(std::string_view token);

// A new token of the kind, or nullopt when the registry is full.
std::optional<std::string> issue_session_token(session_kind kind);

// Removes the token; true when it was held.
bool remove_session_token(std::string_view token);

}  // namespace zelk::connectivity
