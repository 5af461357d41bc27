// The pairing client against local HTTPS servers: step order, refusals at each step, pinning.
// Handlers are plain lambdas that call free coroutines: captured state in a coroutine lambda would dangle.
#include "connectivity/pairing_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "connectivity/identity.hpp"
#include "connectivity/pairing_proof.hpp"
#include "connectivity/pairing_routes.hpp"
#include "connectivity/services.hpp"
#include "connectivity/sessions.hpp"
#include "http/server.hpp"
#include "json/record.hpp"
#include "platform/sha256.hpp"
#include "runtime/runtime.hpp"
#include "support/local_server.hpp"
#include "support/pairing_router.hpp"

namespace {

namespace asio = boost::asio;
namespace conn = zelk::connectivity;
namespace http = zelk::http;
namespace json = zelk::json;
namespace runtime = zelk::runtime;
using tcp = asio::ip::tcp;
using conn::desktop_identity;

// Body limit for the fake desktop's three POST routes; the real routes bring their own limits
// through pairing_router.
constexpr std::uint64_t route_body_limit = 4096;
// Exactly 64 hex digits, the shape the client accepts; the token test derives its bad variants
// from this value.
const std::string valid_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The fake answers each start with this one id, so it keeps a single exchange at a time, and a new
// start replaces the previous one's key and transcript.
const std::string fake_handshake_id = "00112233445566778899aabbccddeeff";

// Each call generates a new key and certificate, so a second call also serves as a well-formed
// fingerprint that matches no running server.
desktop_identity fresh_identity() {
  auto made = conn::generate_desktop_identity();
  if (!made) ADD_FAILURE() << made.error_text();
  return std::move(*made);
}

// A self-signed P-256 certificate whose validity ended yesterday.
desktop_identity expired_identity() {
  constexpr long day = 24 * 60 * 60;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The encoded version counts from zero: 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The validity window runs from 48 to 24 hours ago, so the certificate is expired whenever the
  // test runs.
  X509_gmtime_adj(X509_getm_notBefore(cert), -2 * day);
  X509_gmtime_adj(X509_getm_notAfter(cert), -day);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("expired"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());

  desktop_identity out;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  // i2d functions allocate a buffer only when given a null pointer. Left as it was, der would
  // point at the memory just freed and be written to.
  der = nullptr;
  len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  out.key_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  X509_free(cert);
  EVP_PKEY_free(key);
  // Same rule as for generated identities: lower-case hex SHA-256 over the DER bytes, which is
  // what the client pins.
  out.fingerprint = zelk::platform::sha256_hex(out.cert_der);
  return out;
}

using zelk::test_support::local_server;

// The wire records as the server side sees them.
struct start_in {
  std::vector<std::uint8_t> client_message;
  static constexpr std::string_view record_name = "StartRequest";
  // Ties the JSON key to the member that holds it. The key is part of the wire format, so it has
  // to match what the client sends.
  static constexpr auto fields = std::make_tuple(json::field("client_message", &start_in::client_message));
};
// fake_start fills this by position, so the member order matters: two of the three members are
// strings, and swapping them would still compile.
struct start_out {
  std::string handshake_id;
  std::vector<std::uint8_t> server_message;
  std::string fingerprint;
  static constexpr std::string_view record_name = "StartResponse";
  static constexpr auto fields = std::make_tuple(json::field("handshake_id", &start_out::handshake_id),
                                                 json::field("server_message", &start_out::server_message),
                                                 json::field("fingerprint", &start_out::fingerprint));
};
struct finish_in {
  std::string handshake_id;
  std::vector<std::uint8_t> client_proof;
  static constexpr std::string_view record_name = "FinishRequest";
  static constexpr auto fields = std::make_tuple(json::field("handshake_id", &finish_in::handshake_id),
                                                 json::field("client_proof", &finish_in::client_proof));
};
struct session_in {
  std::string handshake_id;
  std::vector<std::uint8_t> session_proof;
  static constexpr std::string_view record_name = "SessionRequest";
  static constexpr auto fields = std::make_tuple(json::field("handshake_id", &session_in::handshake_id),
                                                 json::field("session_proof", &session_in::session_proof));
};
struct finish_out {
  std::vector<std::uint8_t> server_proof;
  static constexpr std::string_view record_name = "FinishResponse";
  static constexpr auto fields = std::make_tuple(json::field("server_proof", &finish_out::server_proof));
};
struct session_out {
  std::string token;
  static constexpr std::string_view record_name = "SessionResponse";
  static constexpr auto fields = std::make_tuple(json::field("token", &session_out::token));
};

// The record, or nothing for a body of another shape.
template <class T>
std::optional<T> read_body_as(const zelk::result<std::string>& body) {
  // A body that could not be read and a body that does not decode both end as nullopt, so the
  // handlers need a single check.
  if (!body) return std::nullopt;
  auto read = json::read<T>(*body);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// A desktop playing the server role with its own exchange, and faults to inject at each step.
struct fake_desktop {
  std::string code = "246810";
  // Must stay ahead of reported_fingerprint, whose initializer reads it; members are initialized
  // in declaration order.
  desktop_identity served = fresh_identity();
  // A copy, so a test can report a fingerprint other than that of the certificate the TLS server
  // presents.
  std::string reported_fingerprint = served.fingerprint;

  std::optional<unsigned> start_status;  // answer this instead of the exchange
  // Overwrites the first byte of the outgoing message after the fake has derived its own key and
  // transcript, so the damage reaches just the client.
  std::optional<std::uint8_t> server_message_first_byte;
  std::optional<unsigned> finish_status;
  std::optional<std::size_t> server_proof_length;
  bool flip_server_proof = false;
  std::optional<unsigned> session_status;
  std::string token = valid_token;

  // Counts of requests that reached each handler, raised before the body is read, so refused and
  // malformed requests count too. A zero shows that the client stopped earlier.
  std::atomic<int> starts{0}, finishes{0}, sessions{0}, pings{0};
  // Verdict on the latest session request, stored even when session_status forces a refusal.
  std::atomic<bool> session_proof_valid{false};

  std::mutex m;
  // Written by fake_start and read by fake_finish and fake_session, under m in each. They belong
  // to the most recent start.
  std::vector<std::uint8_t> key, transcript;
};

runtime::task<http::response> pong(std::atomic<int>* hits) {
  ++*hits;
  co_return http::text_response(200, "pong");
}

// Plays the server's half of the exchange. A wrong code is not noticed here: both sides still
// complete the calculation but end with different keys, which shows at finish.
runtime::task<http::response> fake_start(fake_desktop* d, http::request& req) {
  ++d->starts;
  auto body = co_await req.read_body();
  if (d->start_status) {
    http::response r = http::text_response(*d->start_status, "refused");
    // Sent with any forced status, but meant for the redirect case; fake_routes has no route at
    // /elsewhere.
    r.headers.emplace_back("Location", "/elsewhere");
    co_return r;
  }
  auto in = read_body_as<start_in>(body);
  if (!in) co_return http::text_response(422, "bad start");
  auto client_message = in->client_message;
  auto started = conn::start_pake(conn::spake2_role::b, d->code);
  std::vector<std::uint8_t> server_message = started.message;
  auto key = conn::finish_pake(std::move(started.state), client_message);
  if (!key) co_return http::text_response(400, key.error_text());
  // Binds the id, both messages and the reported fingerprint, not the served one. The client sees
  // the same four values, so proofs match even when the reported certificate is not the one
  // presented.
  auto transcript =
      conn::build_pairing_transcript(fake_handshake_id, client_message, server_message, d->reported_fingerprint);
  {
    // The block releases the lock before the answer is built; the key and transcript change
    // together, so finish and session never see half of a new exchange.
    std::lock_guard g(d->m);
    d->key = *key;
    // When no transcript can be built, an empty one is stored and the answer still goes out,
    // leaving the client to judge the fingerprint it was given.
    d->transcript = transcript ? *transcript : std::vector<std::uint8_t>{};
  }
  if (d->server_message_first_byte) server_message[0] = *d->server_message_first_byte;
  start_out out{fake_handshake_id, server_message, d->reported_fingerprint};
  co_return http::json_response(json::write(out));
}

// Checks the client's proof against the stored exchange, then answers the server's own proof, with
// length or content spoiled on request.
runtime::task<http::response> fake_finish(fake_desktop* d, http::request& req) {
  ++d->finishes;
  auto body = co_await req.read_body();
  if (d->finish_status) co_return http::text_response(*d->finish_status, "Pairing authentication failed");
  auto in = read_body_as<finish_in>(body);
  // Taken after the only co_await. A std::mutex must be unlocked by the thread that locked it, and
  // a coroutine may resume on another one.
  std::lock_guard g(d->m);
  if (!in || in->handshake_id != fake_handshake_id ||
      !conn::verify_pairing_proof(d->key, d->transcript, conn::pairing_role::client, in->client_proof)) {
    co_return http::text_response(401, "Pairing authentication failed");
  }
  finish_out out{conn::compute_pairing_proof(d->key, d->transcript, conn::pairing_role::server)};
  // Shortens the proof or pads it with zero bytes, so the remaining leading bytes are still
  // correct and the length alone is wrong.
  if (d->server_proof_length) out.server_proof.resize(*d->server_proof_length);
  // Changes one bit and keeps the length, so this fault can be found just by comparing the proof
  // itself.
  if (d->flip_server_proof) out.server_proof[0] ^= 1;
  co_return http::json_response(json::write(out));
}

runtime::task<http::response> fake_session(fake_desktop* d, http::request& req) {
  ++d->sessions;
  auto body = co_await req.read_body();
  auto in = read_body_as<session_in>(body);
  {
    std::lock_guard g(d->m);
    // Recomputes the proof under the session role, which differs from the client and server roles
    // used at finish. Testing in first keeps an undecodable body from being dereferenced.
    d->session_proof_valid =
        in && in->handshake_id == fake_handshake_id &&
        conn::compute_pairing_proof(d->key, d->transcript, conn::pairing_role::session) == in->session_proof;
  }
  if (d->session_status) co_return http::text_response(*d->session_status, "Session authorization failed");
  if (!d->session_proof_valid) co_return http::text_response(401, "Session authorization failed");
  session_out out{d->token};
  co_return http::json_response(json::write(out));
}

// The handlers keep the raw pointer d, so the fake desktop must outlive the server using these
// routes.
std::shared_ptr<http::router> fake_routes(fake_desktop* d) {
  auto r = std::make_shared<http::router>();
  r->add(http::method::post, "/pake/start", route_body_limit, [d](http::request& q) { return fake_start(d, q); });
  r->add(http::method::post, "/pake/finish", route_body_limit, [d](http::request& q) { return fake_finish(d, q); });
  r->add(http::method::post, "/pake/session", route_body_limit,
         [d](http::request& q) { return fake_session(d, q); });
  r->add(http::method::get, "/ping", 0, [d](http::request&) { return pong(&d->pings); });
  return r;
}

std::shared_ptr<http::router> ping_routes(std::atomic<int>* hits) {
  auto r = std::make_shared<http::router>();
  r->add(http::method::get, "/ping", 0, [hits](http::request&) { return pong(hits); });
  return r;
}

// block_on needs a default-constructible value, which a result is not.
template <class T>
runtime::task<std::optional<T>> optional_of(runtime::task<T> t) {
  // The task is taken by value, so the coroutine's frame owns it for as long as the await lasts.
  co_return co_await std::move(t);
}

template <class T>
T run(runtime::task<T> t) {
  // The dereference relies on optional_of putting a value in the optional whenever it completes.
  // That value may itself be a failed result, which the tests examine.
  return *runtime::block_on(optional_of(std::move(t)));
}

zelk::result<conn::pairing_result> pair(const std::string& base_url, const std::string& code) {
  return run(conn::pair_with_peer(base_url, code));
}

zelk::result<http::client_response> ping(http::client& client, const std::string& base_url) {
  http::client_request req;
  req.url = base_url + "/ping";
  return run(client.send(std::move(req)));
}

class pairing_client_test : public ::testing::Test {
 protected:
  // The desktop is declared before the server that uses it: it is built first and destroyed last.
  // Handlers read the fault settings on each request, so a test can set them while the server is
  // already running.
  fake_desktop desktop;
  local_server server{fake_routes(&desktop), desktop.served};
  std::string url(std::string_view path) const { return server.base_url() + std::string(path); }
};

TEST_F(pairing_client_test, a_complete_pairing_answers_the_token_the_fingerprint_and_a_working_pinned_client) {
  auto paired = pair(server.base_url(), desktop.code);
  ASSERT_TRUE(paired) << paired.error_text();
  EXPECT_EQ(paired->token, valid_token);
  EXPECT_EQ(paired->fingerprint, desktop.served.fingerprint);
  EXPECT_TRUE(desktop.session_proof_valid);
  EXPECT_EQ(desktop.starts, 1);
  EXPECT_EQ(desktop.finishes, 1);
  EXPECT_EQ(desktop.sessions, 1);
  ASSERT_TRUE(paired->http_client);
  // Uses the client that pairing handed back, which shows that it works for further requests to
  // the served certificate and not just for the session step.
  auto answer = ping(*paired->http_client, server.base_url());
  ASSERT_TRUE(answer) << answer.error_text();
  EXPECT_EQ(desktop.pings, 1);
}

TEST_F(pairing_client_test, a_malformed_code_is_refused_before_anything_is_sent) {
  // Too short, too long, a letter, empty, an inner space, and six full-width digits, which are
  // digits in Unicode but not ASCII 0 to 9.
  for (std::string code : {"24681", "2468101", "24a810", "", "246 10", "２４６８１０"}) {
    auto paired = pair(server.base_url(), code);
    ASSERT_FALSE(paired) << code;
    EXPECT_EQ(paired.error_text(), "Invalid pairing code") << code;
  }
  EXPECT_EQ(desktop.starts, 0);
}

TEST_F(pairing_client_test, a_wrong_code_fails_at_finish_and_asks_for_no_session) {
  auto paired = pair(server.base_url(), "135791");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error_text(), "Pairing authentication failed");
  // Start succeeds even with the wrong code. The keys then differ, so the fake refuses the
  // client's proof with 401 and the client never asks for a session.
  EXPECT_EQ(desktop.starts, 1);
  EXPECT_EQ(desktop.finishes, 1);
  EXPECT_EQ(desktop.sessions, 0);
}

TEST_F(pairing_client_test, a_refused_start_names_its_status_and_url) {
  desktop.start_status = 429;
  auto paired = pair(server.base_url(), desktop.code);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error_text(),
            "HTTP status client error (429 Too Many Requests) for url (" + url("/pake/start") + ")");
  EXPECT_EQ(desktop.finishes, 0);
}

TEST_F(pairing_client_test, a_redirect_at_start_is_not_followed_and_its_body_fails_to_decode) {
  // A 302 is not an error status, so the client goes on to decode the body, and the text "refused"
  // is not a start response. Compare the 429 test, where the status itself is reported.
  desktop.start_status = 302;
  auto paired = pair(server.base_url(), desktop.code);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error_text(), "error decoding response body");
  EXPECT_EQ(desktop.starts, 1);
  EXPECT_EQ(desktop.finishes, 0);
}

TEST_F(pairing_client_test, a_server_message_of_the_wrong_role_ends_the_exchange_before_finish) {
  // The first byte marks the sender's role. With it replaced, the client refuses the message while
  // finishing its own half, so no proof is sent.
  desktop.server_message_first_byte = 0x41;
  auto paired = pair(server.base_url(), desktop.code);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error_text(), "PAKE exchange failed");
  EXPECT_EQ(desktop.finishes, 0);
}

TEST_F(pairing_client_test, a_short_reported_fingerprint_ends_the_exchange_before_finish) {
  // Dropping one digit leaves 63, which is no SHA-256 in hex.
  desktop.reported_fingerprint = desktop.served.fingerprint.substr(1);
  auto paired = pair(server.base_url(), desktop.code);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error_text(), "Invalid certificate fingerprint");
  EXPECT_EQ(desktop.finishes, 0);
}

TEST_F(pairing_client_test, any_error_status_at_finish_is_an_authentication_failure) {
  // Covers both client and server errors. Unlike at start and session, the status and address do
  // not appear in the error text, so these refusals look the same as a wrong code.
  for (unsigned status : {400u, 401u, 404u, 429u, 500u, 503u}) {
    desktop.finish_status = status;
    auto paired = pair(server.base_url(), desktop.code);
    ASSERT_FALSE(paired) << status;
    EXPECT_EQ(paired.error_text(), "Pairing authentication failed") << status;
  }
  EXPECT_EQ(desktop.sessions, 0);
}

TEST_F(pairing_client_test, a_bad_server_proof_stops_before_the_session_request) {
  struct fault {
    std::optional<std::size_t> length;
    bool flip;
  };
  // One byte short, one byte long, and the right length with one bit flipped. Both settings are
  // assigned each round, so no fault carries over to the next.
  for (fault f : {fault{31, false}, fault{33, false}, fault{std::nullopt, true}}) {
    desktop.server_proof_length = f.length;
    desktop.flip_server_proof = f.flip;
    auto paired = pair(server.base_url(), desktop.code);
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error_text(), "Pairing authentication failed");
  }
  // The counters run on across the loop: three rounds make three finishes, and none led to a
  // session request.
  EXPECT_EQ(desktop.finishes, 3);
  EXPECT_EQ(desktop.sessions, 0);
}

TEST_F(pairing_client_test, a_refused_session_names_its_status_and_url) {
  desktop.session_status = 401;
  auto paired = pair(server.base_url(), desktop.code);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error_text(), "HTTP status client error (401 Unauthorized) for url (" + url("/pake/session") + ")");
}

TEST_F(pairing_client_test, the_token_must_be_sixty_four_hex_digits_in_either_case) {
  struct token_case {
    std::string token;
    bool accepted;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // In order: 63 digits, 65 digits, 64 characters ending in a non-hex letter, empty, and 64
  // upper-case digits, the one accepted case.
  for (const auto& c : {token_case{valid_token.substr(1), false}, token_case{valid_token + "0", false},
                        token_case{valid_token.substr(1) + "g", false}, token_case{"", false},
                        token_case{upper, true}}) {
    desktop.token = c.token;
    auto paired = pair(server.base_url(), desktop.code);
    if (c.accepted) {
      ASSERT_TRUE(paired) << paired.error_text();
      EXPECT_EQ(paired->token, c.token);  // kept as sent, not lowered
    } else {
      ASSERT_FALSE(paired) << c.token;
      EXPECT_EQ(paired.error_text(), "Invalid session token") << c.token;
    }
  }
}

// A server that knows the code but reports another certificate than it presents cannot get a session.
TEST(pairing_client_pinning, a_session_request_to_a_certificate_other_than_the_reported_one_fails_before_http) {
  fake_desktop desktop;
  // The fake uses this foreign fingerprint in its transcript too, so both proofs verify and finish
  // succeeds. Just the session request goes through a client pinned to the reported value, and its
  // TLS connection fails against the served certificate.
  desktop.reported_fingerprint = fresh_identity().fingerprint;
  local_server server(fake_routes(&desktop), desktop.served);
  auto paired = pair(server.base_url(), desktop.code);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error_text(), "error sending request for url (" + server.base_url() + "/pake/session)");
  EXPECT_EQ(desktop.finishes, 1);
  EXPECT_EQ(desktop.sessions, 0);
}

TEST(pairing_client_pinning, the_fingerprint_is_trimmed_and_lowered_before_it_is_pinned) {
  auto identity = fresh_identity();
  std::atomic<int> hits{0};
  local_server server(ping_routes(&hits), identity);
  std::string upper = identity.fingerprint;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Covers ASCII white space at both ends and also Unicode spaces that take several bytes in
  // UTF-8, so trimming has to work on characters rather than single bytes.
  for (const std::string& written : {" " + upper + "\n", "\t" + identity.fingerprint + "\r\n",
                                     "\u3000\u00a0\u0085" + upper + "\u2003"}) {
    auto client = conn::build_pinned_client(written);
    ASSERT_TRUE(client) << client.error_text();
    auto answer = ping(**client, server.base_url());
    ASSERT_TRUE(answer) << answer.error_text();
    EXPECT_EQ(answer->status, 200u);
  }
  EXPECT_EQ(hits, 3);
}

// Covers wrong lengths, a non-hex letter and stray bytes. The case built from substr(0, 32) and
// substr(33) keeps 64 characters with a space at index 32, showing that just the ends are trimmed.
TEST(pairing_client_pinning, a_fingerprint_that_is_not_sixty_four_hex_digits_is_refused) {
  auto fp = fresh_identity().fingerprint;
  // Overlong forms of white space are not white space: they stay and make the text no fingerprint.
  for (const std::string& bad : {fp.substr(1), fp + "0", fp.substr(1) + "g", std::string(), fp.substr(0, 32) + " " +
                                     fp.substr(33), "\x85" + fp, "\xC0\xA0" + fp, fp + "\xE0\x80\xA0",
                                 "\xF0\x80\x80\x89" + fp, "\xE0\x82\x85" + fp, fp + "\xC1\x80"}) {
    auto client = conn::build_pinned_client(bad);
    ASSERT_FALSE(client) << bad;
    EXPECT_EQ(client.error_text(), "Invalid certificate fingerprint") << bad;
  }
}

TEST(pairing_client_pinning, a_pinned_client_refuses_another_certificate_and_sends_nothing) {
  auto presented = fresh_identity();
  std::atomic<int> hits{0};
  local_server server(ping_routes(&hits), presented);
  // The fingerprint is well formed, so building the client succeeds; the mismatch can show only
  // once a server presents its certificate.
  auto client = conn::build_pinned_client(fresh_identity().fingerprint);
  ASSERT_TRUE(client);
  auto answer = ping(**client, server.base_url());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error_text(), "error sending request for url (" + server.base_url() + "/ping)");
  EXPECT_EQ(hits, 0);
}

// The certificate is self-signed, out of date and named "expired", so it would fail ordinary
// checks; the matching hash alone lets the connection through.
TEST(pairing_client_pinning, only_the_fingerprint_counts_so_an_expired_certificate_is_accepted) {
  auto expired = expired_identity();
  std::atomic<int> hits{0};
  local_server server(ping_routes(&hits), expired);
  auto client = conn::build_pinned_client(expired.fingerprint);
  ASSERT_TRUE(client);
  auto answer = ping(**client, server.base_url());
  ASSERT_TRUE(answer) << answer.error_text();
  EXPECT_EQ(hits, 1);
}

// Against this program's own pairing routes over a run's stores, with an identity of the test's choosing.
class pairing_with_real_routes : public ::testing::Test {
 protected:
  // The order of these members matters. The services refer to identity, code and sessions refer
  // into run, and the router refers to run, so the server comes last and is destroyed first.
  desktop_identity identity = fresh_identity();
  // Hands out a reference to the fixture's identity rather than a copy. The server below presents
  // the same one, so the reported fingerprint and the TLS certificate agree.
  conn::services run{[this] { return conn::identity_source::result_type(std::cref(identity)); }};
  const std::string& code = run.pairing_code();
  conn::session_registry& sessions = run.sessions;
  local_server server{zelk::test_support::pairing_router(run), identity};
};

TEST_F(pairing_with_real_routes, the_right_code_gets_a_desktop_session) {
  auto paired = pair(server.base_url(), code);
  ASSERT_TRUE(paired) << paired.error_text();
  EXPECT_EQ(paired->fingerprint, identity.fingerprint);
  EXPECT_EQ(sessions.lookup(paired->token), conn::session_kind::desktop);
  // No authorization is left over once the token has been issued.
  EXPECT_EQ(run.pairing.counts().authorizations, 0u);
}

TEST_F(pairing_with_real_routes, a_different_code_fails_after_one_counted_start) {
  std::string other = code;
  // Changes the last digit and keeps the code well formed: 4 becomes 5 and 9 wraps to 0. The
  // client's own format check therefore passes and the exchange really starts.
  other.back() = other.back() == '9' ? '0' : static_cast<char>(other.back() + 1);
  auto paired = pair(server.base_url(), other);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error_text(), "Pairing authentication failed");
  auto counts = run.pairing.counts();
  // The attempt stays counted after the failure, while the pending handshake is gone and neither
  // an authorization nor a session was created.
  EXPECT_EQ(counts.start_attempts, 1u);
  EXPECT_EQ(counts.pending, 0u);
  EXPECT_EQ(counts.authorizations, 0u);
  EXPECT_EQ(sessions.size(), 0u);
}

}  // namespace
