// The server side of pairing: the code-for-token route, token revocation, and the three-step
// key exchange that turns a proven pairing code into a desktop session token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "connectivity/pairing_wire.hpp"
#include "connectivity/sessions.hpp"
#include "http/server.hpp"
#include "json/record.hpp"
#include "runtime/result.hpp"

namespace zelk::connectivity {

class services;

// Every step of one exchange must come within this time of its start.
inline constexpr auto handshake_life = std::chrono::seconds(60);
inline constexpr std::size_t max_start_attempts = 10;  // accepted starts within handshake_life
inline constexpr std::size_t max_pending_handshakes = 32;

inline constexpr std::string_view pair_incorrect_code_text = "Incorrect pairing code";
inline constexpr std::string_view pake_identity_unavailable_text = "Identity unavailable";
inline constexpr std::string_view pake_too_many_attempts_text = "Too many pairing attempts";
inline constexpr std::string_view pake_too_many_pending_text = "Too many pending handshakes";
inline constexpr std::string_view pake_invalid_code_text = "Invalid pairing code";
// The only answers of finish and session: the reason stays on this side.
inline constexpr std::string_view pake_finish_failed_text = "Pairing authentication failed";
inline constexpr std::string_view pake_session_failed_text = "Session authorization failed";

// The request and answer bodies of the routes; byte strings travel as arrays of numbers 0 to 255.
struct pair_form {
  std::string pairing;
  static constexpr std::string_view record_name = "PairForm";
  static constexpr auto fields = std::make_tuple(json::field("pairing", &pair_form::pairing));
};

struct disconnect_form {
  std::string token;
  static constexpr std::string_view record_name = "DisconnectForm";
  static constexpr auto fields = std::make_tuple(json::field("token", &disconnect_form::token));
};

// What the routes read from the rest of the program; tests give their own.
struct pairing_sources {
  monotonic_clock clock;
  std::function<std::string()> code;                 // a copy of the pairing code
  std::function<result<std::string>()> fingerprint;  // this desktop's certificate fingerprint
};

struct handshake_limits {
  std::size_t starts = max_start_attempts;
  std::size_t pending = max_pending_handshakes;
};

// POST /pair and POST /disconnect (forms), POST /pake/start, /pake/finish, /pake/session (JSON): each reads
// its body, then answers with its step below over the run's stores.
runtime::task<http::response> handle_pair(http::request& req, services& s);
runtime::task<http::response> handle_disconnect(http::request& req, services& s);
runtime::task<http::response> handle_pake_start(http::request& req, services& s);
runtime::task<http::response> handle_pake_finish(http::request& req, services& s);
runtime::task<http::response> handle_pake_session(http::request& req, services& s);

// A browser token for the right code; a wrong one counts toward the guard's lockout.
http::response pair_browser(const pair_form& form, pairing_guard& guard, session_registry& sessions);
// Revokes a held token of either kind; a token not held is refused with no body.
http::response revoke_session(const disconnect_form& form, session_registry& sessions);

// The key exchange with its state. Lock order: the handshake storage before the session registry (a
// session redemption issues its token while it holds the storage).
class pairing_server {
 public:
  pairing_server(pairing_sources sources, session_registry& sessions, handshake_limits limits = {});
  pairing_server(const pairing_server&) = delete;
  pairing_server& operator=(const pairing_server&) = delete;

  // The steps of the exchange, answered once the handler has read the request.
  http::response start(const start_request& request);
  http::response finish(const finish_request& request);
  http::response redeem(const session_request& request);

  // Sizes of the storage after the purge a start would make now.
  struct storage_counts {
    std::size_t start_attempts, pending, authorizations;
  };
  storage_counts counts();

 private:
  using instant = std::chrono::steady_clock::time_point;

  struct pending_handshake {
    std::vector<std::uint8_t> shared_key;
    std::vector<std::uint8_t> transcript;
    instant created;
    pending_handshake() = default;
    pending_handshake(pending_handshake&&) = default;
    pending_handshake& operator=(pending_handshake&&) = default;
    ~pending_handshake();  // wipes the key material
  };
  struct session_authorization {
    std::vector<std::uint8_t> expected_proof;
    instant created;  // the start's instant, so the whole exchange shares one life
    session_authorization() = default;
    session_authorization(session_authorization&&) = default;
    session_authorization& operator=(session_authorization&&) = default;
    ~session_authorization();  // wipes the expected proof
  };
  struct handshake_storage {
    std::deque<instant> start_attempts;  // oldest first
    std::map<std::string, pending_handshake, std::less<>> pending_handshakes;
    std::map<std::string, session_authorization, std::less<>> authorizations;
  };

  void purge(instant now);

  pairing_sources sources_;
  session_registry& sessions_;
  handshake_limits limits_;
  std::mutex storage_lock_;  // never held across a wait
  handshake_storage storage_;
};

}  // namespace zelk::connectivity
