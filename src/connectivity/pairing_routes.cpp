// Pairing routes: each exchange lives in one locked store and must end within a minute of its start.
#include "connectivity/pairing_routes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "connectivity/pairing_proof.hpp"
#include "connectivity/services.hpp"
#include "http/readers.hpp"
#include "json/uuid.hpp"

namespace zelk::connectivity {

namespace {

// A start refused for what it sent: a malformed message or a failed exchange. The limits are too_many.
http::response start_failure(std::string_view text, error_kind kind = error_kind::invalid) {
  return http::refuse(fail(kind, std::string(text)));
}

http::response finish_failure() { return http::refuse(error_kind::unauthorized, pake_finish_failed_text); }

http::response session_failure() { return http::refuse(error_kind::unauthorized, pake_session_failed_text); }

bool is_six_digits(std::string_view code) {
  return code.size() == pairing_code_length &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

pairing_server::pending_handshake::~pending_handshake() {
  wipe(shared_key);
  wipe(transcript);
}

pairing_server::session_authorization::~session_authorization() { wipe(expected_proof); }

pairing_server::pairing_server(pairing_sources sources, session_registry& sessions, handshake_limits limits)
    : sources_(std::move(sources)), sessions_(sessions), limits_(limits) {}

void pairing_server::purge(instant now) {
  // An entry later than now was recorded by a start that read the clock after this one; it stays.
  auto expired = [now](instant created) { return now - created >= handshake_life; };
  std::erase_if(storage_.pending_handshakes, [&](const auto& e) { return expired(e.second.created); });
  std::erase_if(storage_.authorizations, [&](const auto& e) { return expired(e.second.created); });
  std::erase_if(storage_.start_attempts, expired);
}

http::response pairing_server::start(const start_request& request) {
  auto fingerprint = sources_.fingerprint();
  if (!fingerprint) return http::refuse(error_kind::failed, pake_identity_unavailable_text);
  std::string code = sources_.code();
  if (request.client_message.size() != spake2_message_size) return start_failure(invalid_exchange_message_text);

  instant now = sources_.clock();
  std::lock_guard lock(storage_lock_);
  purge(now);
  if (storage_.start_attempts.size() >= limits_.starts) {
    return start_failure(pake_too_many_attempts_text, error_kind::too_many);
  }
  if (storage_.pending_handshakes.size() >= limits_.pending) {
    return start_failure(pake_too_many_pending_text, error_kind::too_many);
  }
  // Counted from here on whatever follows, so failed exchanges use up the allowance too.
  storage_.start_attempts.push_back(now);

  std::string handshake_id = uuid::v4().simple();
  if (!is_six_digits(code)) return start_failure(pake_invalid_code_text);
  auto started = start_pake(spake2_role::b, code);
  auto key = finish_pake(std::move(started.state), request.client_message);
  if (!key) return start_failure(key.error_text());
  auto transcript = build_pairing_transcript(handshake_id, request.client_message, started.message, *fingerprint);
  if (!transcript) {
    wipe(*key);
    return start_failure(transcript.error_text());
  }
  auto& entry = storage_.pending_handshakes[handshake_id];
  entry.shared_key = std::move(*key);
  entry.transcript = std::move(*transcript);
  entry.created = now;

  start_response answer{handshake_id, std::move(started.message), std::move(*fingerprint)};
  return http::json_response(json::write(answer));
}

http::response pairing_server::finish(const finish_request& request) {
  pending_handshake entry;
  {
    std::lock_guard lock(storage_lock_);
    auto node = storage_.pending_handshakes.extract(request.handshake_id);
    // Gone from here on whatever the outcome: a handshake is finished at most once.
    if (node.empty()) return finish_failure();
    entry = std::move(node.mapped());
  }
  if (sources_.clock() - entry.created >= handshake_life) return finish_failure();
  if (request.client_proof.size() != pairing_proof_size) return finish_failure();
  if (!verify_pairing_proof(entry.shared_key, entry.transcript, pairing_role::client, request.client_proof)) {
    return finish_failure();
  }
  finish_response answer{compute_pairing_proof(entry.shared_key, entry.transcript, pairing_role::server)};
  auto expected = compute_pairing_proof(entry.shared_key, entry.transcript, pairing_role::session);
  {
    std::lock_guard lock(storage_lock_);
    auto& authorization = storage_.authorizations[request.handshake_id];
    authorization.expected_proof = std::move(expected);
    authorization.created = entry.created;
  }
  return http::json_response(json::write(answer));
}

http::response pairing_server::redeem(const session_request& request) {
  std::lock_guard lock(storage_lock_);
  auto it = storage_.authorizations.find(request.handshake_id);
  if (it == storage_.authorizations.end()) return session_failure();
  if (sources_.clock() - it->second.created >= handshake_life) {
    storage_.authorizations.erase(it);
    return session_failure();
  }
  const auto& expected = it->second.expected_proof;
  // A wrong proof leaves the authorization in place until the handshake expires.
  if (request.session_proof.size() != pairing_proof_size || expected.size() != pairing_proof_size ||
      CRYPTO_memcmp(request.session_proof.data(), expected.data(), pairing_proof_size) != 0) {
    return session_failure();
  }
  storage_.authorizations.erase(it);
  // Still under the storage lock: the lock order is storage, then registry.
  auto token = sessions_.issue(session_kind::desktop);
  if (!token) return session_failure();
  session_response answer{std::move(*token)};
  return http::json_response(json::write(answer));
}

pairing_server::storage_counts pairing_server::counts() {
  std::lock_guard lock(storage_lock_);
  return {storage_.start_attempts.size(), storage_.pending_handshakes.size(), storage_.authorizations.size()};
}

http::response pair_browser(const pair_form& form, pairing_guard& guard, session_registry& sessions) {
  if (!guard.check(form.pairing)) return http::refuse(error_kind::unauthorized, pair_incorrect_code_text);
  auto token = sessions.issue(session_kind::browser);
  if (!token) return http::refuse(error_kind::unavailable, session_limit_text);
  session_response answer{std::move(*token)};
  return http::json_response(json::write(answer));
}

http::response revoke_session(const disconnect_form& form, session_registry& sessions) {
  if (sessions.lookup(form.token) == session_kind::unknown) return http::bare_refusal(error_kind::unauthorized);
  // A concurrent revocation between the lookup and here still answers success.
  sessions.remove(form.token);
  return http::no_content();
}

runtime::task<http::response> handle_pair(http::request& req, services& s) {
  auto form = co_await http::read_form<pair_form>(req);
  if (!form) co_return form.take_error();
  co_return pair_browser(*form, s.guard, s.sessions);
}

runtime::task<http::response> handle_disconnect(http::request& req, services& s) {
  auto form = co_await http::read_form<disconnect_form>(req);
  if (!form) co_return form.take_error();
  co_return revoke_session(*form, s.sessions);
}

runtime::task<http::response> handle_pake_start(http::request& req, services& s) {
  auto body = co_await http::read_json<start_request>(req);
  if (!body) co_return body.take_error();
  co_return s.pairing.start(*body);
}

runtime::task<http::response> handle_pake_finish(http::request& req, services& s) {
  auto body = co_await http::read_json<finish_request>(req);
  if (!body) co_return body.take_error();
  co_return s.pairing.finish(*body);
}

runtime::task<http::response> handle_pake_session(http::request& req, services& s) {
  auto body = co_await http::read_json<session_request>(req);
  if (!body) co_return body.take_error();
  co_return s.pairing.redeem(*body);
}

}  // namespace zelk::connectivity
