// The client side of pairing: the three pairing requests in their fixed order, and the pinned clients.
#include "connectivity/pairing_client.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "connectivity/pairing_proof.hpp"
#include "connectivity/pairing_wire.hpp"
#include "connectivity/sessions.hpp"
#include "http/answers.hpp"
#include "http/status.hpp"
#include "json/record.hpp"
#include "runtime/ascii.hpp"
#include "runtime/hex.hpp"
#include "runtime/utf8.hpp"

namespace zelk::connectivity {

namespace {

constexpr std::size_t pairing_code_digits = 6;
constexpr std::string_view json_content_type = "application/json";


// The key and the proofs must not outlive the exchange in memory.
class wipe_on_exit {
 public:
  // Holds a reference, so it must be declared after the vector it wipes: locals are destroyed in
  // reverse order, and the bytes are still there when the destructor runs. This covers every early
  // co_return too.
  explicit wipe_on_exit(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  ~wipe_on_exit() { sodium_memzero(bytes_.data(), bytes_.size()); }
  wipe_on_exit(const wipe_on_exit&) = delete;
  wipe_on_exit& operator=(const wipe_on_exit&) = delete;

 private:
  std::vector<std::uint8_t>& bytes_;
};

// Checks the form only; the token is passed on as the peer sent it, with its letter case
// unchanged.
bool is_session_token_text(std::string_view token) {
  return token.size() == session_token_length && is_hex_text(token);
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Trims whole code points from both ends and leaves inner spaces alone, which the caller's hex
// check then refuses.
std::string_view trim_unicode_space(std::string_view text) {
  // Strict decoding: an overlong form of a space is no space, so it stays and the fingerprint is refused.
  while (auto cp = utf8::decode(text)) {
    if (!is_unicode_space(cp->value)) break;
    text.remove_prefix(cp->length);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last code point. For "ab"
    // followed by c2 a0, start goes from 3 to 2, the two bytes decode to U+00A0, and both are
    // removed.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    auto cp = utf8::decode(text, start);
    // The decoded code point must end exactly at the end of the text. For "a" followed by a stray
    // 80, decoding "a" gives 0 + 1, not 2, so trimming stops there.
    if (!cp || start + cp->length != text.size() || !is_unicode_space(cp->value)) break;
    text.remove_suffix(cp->length);
  }
  return text;
}

// Trims, lowers the case, then checks length and digits, so a pin has one spelling however it was
// typed.
std::optional<std::string> normalized_fingerprint(std::string_view text) {
  std::string out = ascii_lower(trim_unicode_space(text));
  if (out.size() != pairing_fingerprint_size || !is_lower_hex_text(out)) return std::nullopt;
  return out;
}

http::client_request json_post(std::string url, std::string body, std::chrono::steady_clock::duration timeout) {
  http::client_request req;
  req.method = "POST";
  req.url = std::move(url);
  req.content_type = std::string(json_content_type);
  req.body = std::move(body);
  req.timeout = timeout;
  return req;
}

}  // namespace

// Compares characters directly, so the locale plays no part and digits of other scripts are
// refused. The code stays text, which keeps leading zeros: "012345" is valid.
bool is_pairing_code_text(std::string_view code) {
  return code.size() == pairing_code_digits &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

result<std::shared_ptr<http::client>> build_pinned_client(std::string_view fingerprint) {
  auto pin = normalized_fingerprint(fingerprint);
  if (!pin) return fail(std::string(invalid_fingerprint_text));
  http::client_options options;
  options.mode = http::client_options::trust::pinned;
  // The pin is the trimmed lower-case form, not the caller's text.
  options.pinned_fingerprint = std::move(*pin);
  options.connect_timeout = http::client_connect_timeout;
  return std::make_shared<http::client>(std::move(options));
}

// The parameters are taken by value because the coroutine still uses them after it has been
// suspended.
runtime::task<result<pairing_result>> pair_with_peer(std::string base_url, std::string code) {
  if (!is_pairing_code_text(code)) co_return fail(std::string(invalid_pairing_code_text));

  auto started = start_pake(spake2_role::a, code);
  // The same bytes go into the start request and the transcript. If they differed, the two sides
  // would compute different proofs.
  const std::vector<std::uint8_t> client_message = started.message;

  http::client_options unverified_options;
  unverified_options.mode = http::client_options::trust::accept_any;
  auto unverified = std::make_unique<http::client>(std::move(unverified_options));

  const std::string start_url = base_url + std::string(pake_start_path);
  start_request start_body{client_message};
  auto start_req = json_post(start_url, json::write(start_body), pairing_request_timeout);
  auto start_answer = co_await unverified->send(std::move(start_req));
  if (!start_answer) co_return start_answer.take_error();
  auto start_ok = http::error_for_status(std::move(*start_answer), start_url);
  if (!start_ok) co_return start_ok.take_error();
  // Everything in this answer, the fingerprint included, is only a claim until the server's proof
  // has been verified below.
  auto start = http::read_answer<start_response>(start_ok->body);
  if (!start) co_return start.take_error();

  // The exchange state is moved in and used once. A wrong code typically isn't noticed here:
  // SPAKE2 just leaves the sides with different keys, and the proofs then disagree.
  auto key = finish_pake(std::move(started.state), start->server_message);
  if (!key) co_return key.take_error();
  wipe_on_exit key_wipe(*key);

  // The fingerprint goes in exactly as reported, letter case included. If the server built its
  // transcript over another one, its proof won't match.
  auto transcript = build_pairing_transcript(start->handshake_id, client_message, start->server_message,
                                             start->fingerprint);
  if (!transcript) co_return transcript.take_error();

  // The client proves its key first; the server's proof comes back in the answer to this request.
  finish_request finish_body{start->handshake_id, compute_pairing_proof(*key, *transcript, pairing_role::client)};
  wipe_on_exit client_proof_wipe(finish_body.client_proof);
  const std::string finish_url = base_url + std::string(pake_finish_path);
  auto finish_req = json_post(finish_url, json::write(finish_body), pairing_request_timeout);
  auto finish_answer = co_await unverified->send(std::move(finish_req));
  if (!finish_answer) co_return finish_answer.take_error();
  // A wrong code is refused here, whatever status the server chose for it.
  if (http::is_refusal_status(finish_answer->status)) co_return fail(std::string(pairing_authentication_failed_text));
  auto finish = http::read_answer<finish_response>(finish_answer->body);
  if (!finish) co_return finish.take_error();

  // This must pass before the fingerprint is used as a pin, since the connection so far accepted
  // whatever certificate was presented.
  auto server_ok = verify_pairing_proof(*key, *transcript, pairing_role::server, finish->server_proof);
  if (!server_ok) co_return server_ok.take_error();
  // Dropped here so that the session request, whose answer carries the token, can't go through the
  // unverified client.
  unverified.reset();

  auto pinned = build_pinned_client(start->fingerprint);
  if (!pinned) co_return pinned.take_error();

  // The proof uses the session role, so the client proof already sent can't stand in for it.
  session_request session_body{start->handshake_id,
                               compute_pairing_proof(*key, *transcript, pairing_role::session)};
  wipe_on_exit session_proof_wipe(session_body.session_proof);
  const std::string session_url = base_url + std::string(pake_session_path);
  auto session_req = json_post(session_url, json::write(session_body), pake_session_timeout);
  auto session_answer = co_await (*pinned)->send(std::move(session_req));
  if (!session_answer) co_return session_answer.take_error();
  auto session_ok = http::error_for_status(std::move(*session_answer), session_url);
  if (!session_ok) co_return session_ok.take_error();
  auto session = http::read_answer<session_response>(session_ok->body);
  if (!session) co_return session.take_error();
  // A malformed token ends the pairing with an error, and the caller gets no partial result.
  if (!is_session_token_text(session->token)) co_return fail(std::string(invalid_session_token_text));

  pairing_result out;
  out.token = std::move(session->token);
  // Moved only now, after the transcript and the pin have both been made from it.
  out.fingerprint = std::move(start->fingerprint);
  out.http_client = std::move(*pinned);
  co_return out;
}

}  // namespace zelk::connectivity
