// Pairing with another desktop by the code its user reads out, and the HTTPS clients pinned to the
// certificate that the pairing proved.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace zelk::connectivity {

// Each whole request of the unverified client (POST /pake/start, POST /pake/finish).
inline constexpr auto pairing_request_timeout = std::chrono::seconds(10);
// The whole POST /pake/session, set on the request: the pinned client itself bounds only the connection.
inline constexpr auto pake_session_timeout = std::chrono::seconds(10);

inline constexpr std::string_view invalid_pairing_code_text = "Invalid pairing code";
inline constexpr std::string_view invalid_session_token_text = "Invalid session token";

// What a completed pairing gives the caller to keep.
struct pairing_result {
  std::string token;        // the desktop session token, exactly as the peer sent it
  std::string fingerprint;  // the certificate fingerprint exactly as the peer reported it
  std::shared_ptr<http::client> http_client;  // accepts only that certificate
};

// Exactly six ASCII digits.
bool is_pairing_code_text(std::string_view code);

// A TLS 1.3 client that accepts only the end-entity certificate whose SHA-256 is the fingerprint, given in
// hex of either case with white space around it; "Invalid certificate fingerprint" otherwise.
result<std::shared_ptr<http::client>> build_pinned_client(std::string_view fingerprint);

// Runs POST /pake/start, /pake/finish and /pake/session against base_url ("https://{ip}:{port}", no
// trailing slash). The first two go without any certificate check; the server's proof is what lets the
// fingerprint it reported be trusted, and the third already goes through the client pinned to it. Nothing
// is sent for a malformed code, nothing is logged.
runtime::task<result<pairing_result>> pair_with_peer(std::string base_url, std::string code);

}  // namespace zelk::connectivity
