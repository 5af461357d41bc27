// The one credential rule of the sharing routes: a known session token or the pairing code.
#pragma once

#include <string_view>

#include "connectivity/sessions.hpp"

namespace zelk::sharing {

inline constexpr std::string_view incorrect_pairing_code_text = "Incorrect pairing code";

// The stores the rule consults; the routes are handed these, never reach for globals.
struct credential_stores {
  connectivity::pairing_guard& pairing;
  connectivity::session_registry& sessions;
};

// A value of exactly the token length is only ever looked up as a session (either kind passes) and never
// counts as a failed code; any other length is a pairing-code attempt under the shared lockout.
bool check_pairing_or_session(std::string_view value, const credential_stores& stores);

}  // namespace zelk::sharing
