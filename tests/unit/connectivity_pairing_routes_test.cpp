// The pairing routes driven through an in-memory request, with the test playing the pairing client.
#include "connectivity/pairing_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "connectivity/identity.hpp"
#include "connectivity/pairing_proof.hpp"
#include "connectivity/services.hpp"
#include "http/readers.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_request.hpp"

namespace zelk::connectivity {
namespace {

using namespace std::chrono_literals;
using instant = std::chrono::steady_clock::time_point;
using bytes = std::vector<std::uint8_t>;

// The two codes differ just in the last digit, so a comparison that ignored the end would be
// noticed. Both have six digits, which keeps the refusal of malformed codes out of the wrong-code
// tests.
constexpr std::string_view test_code = "482916";
constexpr std::string_view other_code = "482917";
constexpr std::string_view test_fingerprint = "3f1c0e4b9a7d2865f0e1d3c5b7a99182736455463728190a0b0c0d0e0f101112";
constexpr std::string_view json_type = "application/json";
constexpr std::string_view form_type = "application/x-www-form-urlencoded";

using zelk::test_support::fake_request;

// Writes bytes as a JSON array of decimal numbers without spaces, the form the routes use: {65, 0,
// 255} becomes [65,0,255] and an empty vector becomes [].
std::string json_bytes(const bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

// One pairing client's side of an exchange.
struct client_side {
  // Holds the message, which may be read repeatedly, and the secret state, which finish_pake
  // consumes. A client_side can therefore take one start answer; the key and transcript stay empty
  // until then.
  spake2_started started;
  std::string handshake_id;
  bytes key, transcript;
};

// Completes the client's side from the server's answer to its start.
void take_start_answer(client_side& c, const http::response& res) {
  EXPECT_EQ(res.status, 200u) << res.body;
  auto answer = json::read<start_response>(res.body);
  // The answer is read through a pointer so that an unreadable body ends in a reported failure and
  // an early return, not in a dereference of nothing.
  const start_response* s = answer ? &*answer : nullptr;
  if (!s) {
    ADD_FAILURE() << "start answer unreadable: " << res.body;
    return;
  }
  c.handshake_id = s->handshake_id;
  auto key = finish_pake(std::move(c.started.state), s->server_message);
  EXPECT_TRUE(key.ok());
  if (key) c.key = *key;
  // Uses the ID and fingerprint from the answer, not the test's constants. If the server bound
  // other values than it reported, the transcripts would differ and the client's finish would be
  // refused.
  auto transcript = build_pairing_transcript(s->handshake_id, c.started.message, s->server_message, s->fingerprint);
  EXPECT_TRUE(transcript.ok());
  if (transcript) c.transcript = *transcript;
}

// Computes the proof afresh and leaves the client unchanged, so a test can send the same finish
// twice to see what the server has kept.
finish_request finish_of(const client_side& c) {
  return {c.handshake_id, compute_pairing_proof(c.key, c.transcript, pairing_role::client)};
}

session_request session_of(const client_side& c) {
  return {c.handshake_id, compute_pairing_proof(c.key, c.transcript, pairing_role::session)};
}

// Clock, code and fingerprint are plain members that the server and the guard reach through
// callbacks, so a test moves time or breaks a source by assigning to a member. The /pair helpers
// use guard and sessions; the exchange helpers use server(), which shares that same registry but
// not the guard.
class routes_test : public ::testing::Test {
 public:
  // Starting well after the clock's zero leaves room to subtract a handshake's lifetime without
  // going negative.
  instant now = instant{} + 1000s;
  std::string code = std::string(test_code);
  std::function<result<std::string>()> fingerprint = [] { return result<std::string>(std::string(test_fingerprint)); };
  handshake_limits limits;
  pairing_guard guard{[this] { return now; }, [this] { return code; }};
  session_registry sessions;
  // Declared after sessions and so destroyed before it, which matters because the server is
  // constructed with that registry.
  std::unique_ptr<pairing_server> server_;

  // Built on first use, so a test can set limits beforehand. Resetting server_ makes the next call
  // build a new one with empty stores, while sessions and guard carry on.
  pairing_server& server() {
    if (!server_) {
      server_ = std::make_unique<pairing_server>(
          pairing_sources{[this] { return now; }, [this] { return code; }, [this] { return fingerprint(); }}, sessions,
          limits);
    }
    return *server_;
  }

  // Sends the bytes unchecked, unlike start_client, so malformed messages and refused starts can
  // be tested.
  http::response start_with(const bytes& message) { return server().start(start_request{message}); }

  // A start as role A with the given code; fills in the client's key and transcript.
  client_side start_client(std::string_view client_code = test_code) {
    client_side c{start_pake(spake2_role::a, client_code)};
    // The message goes out before take_start_answer moves the state away. A refused start is
    // recorded as a failure in there, and the client then comes back without key or transcript.
    take_start_answer(c, start_with(c.started.message));
    return c;
  }

  // Takes ID and proof separately so that a test can pair a real ID with a wrong proof;
  // finish_client is the form for the correct one.
  http::response finish_with(const std::string& id, const bytes& proof) {
    return server().finish(finish_request{id, proof});
  }
  http::response finish_client(const client_side& c) { return server().finish(finish_of(c)); }

  http::response session_with(const std::string& id, const bytes& proof) {
    return server().redeem(session_request{id, proof});
  }
  http::response session_client(const client_side& c) { return server().redeem(session_of(c)); }

  http::response pair_with(std::string_view code_text) {
    return pair_browser(pair_form{std::string(code_text)}, guard, sessions);
  }
  http::response disconnect_with(const std::string& token) { return revoke_session(disconnect_form{token}, sessions); }

  // Stops when issue returns no value, which it does once the registry holds max_session_tokens.
  // The tokens are dropped, so a test that wants to free a place later must issue and keep one
  // before calling this.
  void fill_sessions() {
    while (sessions.issue(session_kind::browser)) {
    }
  }
};

// Compares the whole body and the content type, so refusals that should read alike are held to the
// same bytes.
void expect_text(const http::response& res, unsigned status, std::string_view text) {
  EXPECT_EQ(res.status, status) << res.body;
  EXPECT_EQ(res.body, text);
  EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
}

// For answers whose status says it all: neither a body nor a content type may be set.
void expect_bare(const http::response& res, unsigned status) {
  EXPECT_EQ(res.status, status) << res.body;
  EXPECT_TRUE(res.body.empty()) << res.body;
  EXPECT_TRUE(res.content_type.empty()) << res.content_type;
}

// Returns an empty string when the body cannot be read, after recording a failure for a wrong
// status or type. Callers that need a token therefore test for non-empty or look it up.
std::string token_of(const http::response& res) {
  EXPECT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.content_type, "application/json");
  auto answer = json::read<session_response>(res.body);
  const session_response* s = answer ? &*answer : nullptr;
  return s ? s->token : std::string();
}

// ---- POST /pair and POST /disconnect ----

TEST_F(routes_test, pair_issues_a_browser_token_for_the_right_code) {
  auto res = pair_with(test_code);
  std::string token = token_of(res);
  // Rebuilding the body from the parsed token shows that the object has this one key and no
  // spacing.
  EXPECT_EQ(res.body, "{\"token\":\"" + token + "\"}");
  EXPECT_EQ(token.size(), session_token_length);
  EXPECT_EQ(sessions.lookup(token), session_kind::browser);
}

TEST_F(routes_test, pair_with_a_wrong_code_is_refused_and_counted) {
  expect_text(pair_with(other_code), 401, pair_incorrect_code_text);
  EXPECT_EQ(guard.recent_failures(), 1u);
  EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(routes_test, pair_during_lockout_answers_like_a_wrong_code) {
  // The failures go straight to the guard with a code that differs from test_code. After them even
  // the right code is refused, with the same status and text as a wrong one, so the answer does
  // not reveal the lockout.
  for (std::size_t i = 0; i < pairing_lockout_failures; ++i) guard.check("000000");
  expect_text(pair_with(test_code), 401, pair_incorrect_code_text);
  EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(routes_test, pair_with_the_registry_full_answers_503_then_succeeds_after_a_disconnect) {
  // Issued before the registry is filled, to have a known token to give up later. It is a desktop
  // token, which also shows that both kinds share one limit.
  auto held = sessions.issue(session_kind::desktop);
  ASSERT_TRUE(held);
  fill_sessions();
  // The code is right, so the refusal can come just from the registry. Unlike a wrong code, it
  // gets a 503 with a text of its own.
  expect_text(pair_with(test_code), 503, session_limit_text);
  EXPECT_EQ(sessions.size(), max_session_tokens);

  expect_bare(disconnect_with(*held), 204);
  EXPECT_FALSE(token_of(pair_with(test_code)).empty());
}

TEST_F(routes_test, disconnect_revokes_any_held_token_once) {
  for (auto kind : {session_kind::browser, session_kind::desktop}) {
    auto token = sessions.issue(kind);
    ASSERT_TRUE(token);
    // Tokens are matched exactly, without folding case. The altered copy must be refused and must
    // leave the real token in place, which the lookup after it confirms.
    std::string upper = *token;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    expect_bare(disconnect_with(upper), 401);
    EXPECT_EQ(sessions.lookup(*token), kind);

    expect_bare(disconnect_with(*token), 204);
    EXPECT_EQ(sessions.lookup(*token), session_kind::unknown);
    // The first call removed the token, so repeating it is answered like an unknown one.
    expect_bare(disconnect_with(*token), 401);
  }
}

// ---- POST /pake/start ----

TEST_F(routes_test, start_answers_its_record_with_keys_in_order) {
  client_side c{start_pake(spake2_role::a, test_code)};
  auto res = start_with(c.started.message);
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.content_type, "application/json");
  // The raw body is searched, not just the parsed record, because parsing would accept the keys in
  // any order.
  auto id_at = res.body.find("{\"handshake_id\":\"");
  auto message_at = res.body.find("\",\"server_message\":[");
  auto fingerprint_at = res.body.find("],\"fingerprint\":\"" + std::string(test_fingerprint) + "\"}");
  EXPECT_EQ(id_at, 0u) << res.body;
  // The opening {"handshake_id":" is 17 characters long and the ID 32, so the next key has to
  // begin at 49.
  EXPECT_EQ(message_at, 17u + 32u) << res.body;
  EXPECT_NE(fingerprint_at, std::string::npos) << res.body;

  auto answer = json::read<start_response>(res.body).value();
  EXPECT_EQ(answer.handshake_id.size(), 32u);
  EXPECT_TRUE(std::all_of(answer.handshake_id.begin(), answer.handshake_id.end(),
                          [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
  ASSERT_EQ(answer.server_message.size(), spake2_message_size);
  // The role byte of side B. The server answers as B to a client that starts as A.
  EXPECT_EQ(answer.server_message[0], 0x42);
  EXPECT_EQ(server().counts().pending, 1u);
}

TEST_F(routes_test, start_refusals_in_order_and_what_they_count) {
  // The base message is valid, and each step spoils one thing around it. The copies one byte
  // shorter and longer fail on size, while the role B message has the right size and fails later,
  // inside the exchange.
  auto message = start_pake(spake2_role::a, test_code).message;
  bytes short_message(message.begin(), message.end() - 1);
  bytes long_message = message;
  long_message.push_back(0);
  bytes role_b_message = start_pake(spake2_role::b, test_code).message;

  // Each row names what to break, what to send and the expected answer. The last column shows
  // where counting happens: failures of identity or size leave 0, while those met after the
  // attempt is recorded leave 1.
  struct step {
    std::string what;
    std::function<void(routes_test&)> setup;
    bytes body;
    unsigned status;
    std::string text;
    std::size_t attempts_after;  // recorded starts once this one is answered
  };
  const std::vector<step> steps = {
      // The identity comes first, even before a bad message.
      {"identity fails", [](routes_test& t) { t.fingerprint = [] { return result<std::string>(fail("no key")); }; },
       short_message, 500, std::string(pake_identity_unavailable_text), 0},
      {"32-byte message", nullptr, short_message, 400, std::string(invalid_exchange_message_text), 0},
      {"34-byte message", nullptr, long_message, 400, std::string(invalid_exchange_message_text), 0},
      {"role byte of B", nullptr, role_b_message, 400, std::string(spake2_failure_text), 1},
      {"code not six digits", [](routes_test& t) { t.code = "12345"; }, message, 400,
       std::string(pake_invalid_code_text), 1},
      {"bad own fingerprint",
       [](routes_test& t) { t.fingerprint = [] { return result<std::string>(std::string("not hex")); }; }, message,
       400, std::string(invalid_fingerprint_text), 1},
  };
  for (const auto& s : steps) {
    routes_test& t = *this;
    // Every step needs a new server, or attempts from earlier rows would add to its count. The
    // code and fingerprint are restored as well, because a setup changes the fixture itself.
    server_.reset();
    code = std::string(test_code);
    fingerprint = [] { return result<std::string>(std::string(test_fingerprint)); };
    if (s.setup) s.setup(t);
    SCOPED_TRACE(s.what);
    expect_text(start_with(s.body), s.status, s.text);
    EXPECT_EQ(server().counts().start_attempts, s.attempts_after);
    // No refusal may leave a handshake behind, not even the last row, where the exchange has
    // worked and just the transcript fails.
    EXPECT_EQ(server().counts().pending, 0u);
  }
}

// The starts are spaced a second apart so that they age out singly. The window slides: when the
// first start expires, exactly one place opens, not the whole allowance.
TEST_F(routes_test, eleventh_start_within_a_minute_is_refused_until_the_first_ages_out) {
  instant first = now;
  for (std::size_t i = 0; i < max_start_attempts; ++i) {
    start_client();
    now += 1s;
  }
  auto message = start_pake(spake2_role::a, test_code).message;
  // One millisecond before the first start is a full handshake_life old, it still counts.
  now = first + handshake_life - 1ms;
  expect_text(start_with(message), 429, pake_too_many_attempts_text);
  expect_text(start_with(message), 429, pake_too_many_attempts_text);
  // If refused starts were recorded, a client that kept retrying would push back its own release.
  EXPECT_EQ(server().counts().start_attempts, max_start_attempts) << "refused starts are not recorded";

  // An age of exactly handshake_life is already expired. That frees one place, which the next
  // start takes, and the start after it is refused again.
  now = first + handshake_life;
  EXPECT_EQ(start_with(message).status, 200u);
  expect_text(start_with(message), 429, pake_too_many_attempts_text);
  // The purge also dropped the first start's handshake.
  EXPECT_EQ(server().counts().pending, max_start_attempts);
}

TEST_F(routes_test, pending_handshakes_are_bounded_behind_the_attempt_limit) {
  // The first value limits recorded attempts and the second pending handshakes. Raising the first
  // by 10 lets the pending limit be reached, since otherwise the attempt limit would answer first.
  // This must be set before the first server() call.
  limits = {max_pending_handshakes + 10, max_pending_handshakes};
  auto message = start_pake(spake2_role::a, test_code).message;
  // Sending the same message again is allowed, and every start opens a handshake of its own. The
  // clock stands still, so none expires during the loop.
  for (std::size_t i = 0; i < max_pending_handshakes; ++i) ASSERT_EQ(start_with(message).status, 200u) << i;
  expect_text(start_with(message), 429, pake_too_many_pending_text);
  // The start refused for lack of room is not recorded as an attempt either.
  EXPECT_EQ(server().counts().start_attempts, max_pending_handshakes);

  // With both limits reached, the attempt limit is the one named.
  server_.reset();
  // Equal limits are reached by the same start, which shows that the attempt limit is checked
  // before the pending one.
  limits = {max_pending_handshakes, max_pending_handshakes};
  for (std::size_t i = 0; i < max_pending_handshakes; ++i) ASSERT_EQ(start_with(message).status, 200u) << i;
  expect_text(start_with(message), 429, pake_too_many_attempts_text);
}

// ---- the whole exchange ----

TEST_F(routes_test, complete_exchange_issues_a_desktop_token) {
  client_side c = start_client();
  auto finish = finish_client(c);
  ASSERT_EQ(finish.status, 200u) << finish.body;
  EXPECT_EQ(finish.content_type, "application/json");
  auto answer = json::read<finish_response>(finish.body).value();
  // Pins the body to a single key with the proof as an array of numbers.
  EXPECT_EQ(finish.body, "{\"server_proof\":" + json_bytes(answer.server_proof) + "}");
  // The client's own check of the server, made with its own key and transcript. It passes just
  // when both sides used the same code and saw the same messages.
  EXPECT_TRUE(verify_pairing_proof(c.key, c.transcript, pairing_role::server, answer.server_proof).ok());
  // A successful finish moves the exchange on: the pending handshake is gone and one authorization
  // stands in its place, waiting for the session proof.
  EXPECT_EQ(server().counts().pending, 0u);
  EXPECT_EQ(server().counts().authorizations, 1u);

  std::string token = token_of(session_client(c));
  EXPECT_EQ(sessions.lookup(token), session_kind::desktop);
  // Redeeming uses up the authorization, so the same correct proof gets no second token.
  EXPECT_EQ(server().counts().authorizations, 0u);
  expect_text(session_client(c), 401, pake_session_failed_text);
  EXPECT_EQ(guard.recent_failures(), 0u) << "the exchange never touches the code lockout";
}

TEST_F(routes_test, finish_refusals_all_read_alike_and_consume_the_handshake) {
  struct attempt {
    std::string what;
    // The proof is built from the client at hand, because each attempt runs on a handshake with
    // its own ID, key and transcript.
    std::function<bytes(const client_side&)> proof;
  };
  const std::vector<attempt> attempts = {
      {"proof of 31 bytes",
       [](const client_side& c) {
         auto p = compute_pairing_proof(c.key, c.transcript, pairing_role::client);
         p.pop_back();
         return p;
       }},
      {"proof of 33 bytes",
       [](const client_side& c) {
         auto p = compute_pairing_proof(c.key, c.transcript, pairing_role::client);
         p.push_back(0);
         return p;
       }},
      {"one bit changed",
       [](const client_side& c) {
         auto p = compute_pairing_proof(c.key, c.transcript, pairing_role::client);
         p[5] ^= 0x10;
         return p;
       }},
      {"session proof in place of the client's",
       [](const client_side& c) { return compute_pairing_proof(c.key, c.transcript, pairing_role::session); }},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.what);
    // A new handshake for each attempt, all within one server and one instant, so the number of
    // rows has to stay below the attempt limit.
    client_side c = start_client();
    expect_text(finish_with(c.handshake_id, a.proof(c)), 401, pake_finish_failed_text);
    // Consumed: the right proof is refused now.
    expect_text(finish_client(c), 401, pake_finish_failed_text);
    // A refused finish leaves no authorization, so even the correct session proof finds nothing.
    expect_text(session_client(c), 401, pake_session_failed_text);
  }
  // An ID the server did not issue, with a proof of the right size, gets the same answer as a
  // wrong proof. The reply does not tell whether a handshake exists.
  expect_text(finish_with("0123456789abcdef0123456789abcdef", bytes(pairing_proof_size)), 401,
              pake_finish_failed_text);
  EXPECT_EQ(server().counts().pending, 0u);
  EXPECT_EQ(server().counts().authorizations, 0u);
}

TEST_F(routes_test, a_client_with_another_code_fails_at_finish) {
  // Start and key derivation succeed with the wrong code, and take_start_answer expects that. The
  // two keys differ, which first shows when the server checks the client's proof.
  client_side c = start_client(other_code);
  expect_text(finish_client(c), 401, pake_finish_failed_text);
  expect_text(session_client(c), 401, pake_session_failed_text);
  EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(routes_test, a_second_finish_is_refused_even_after_a_success) {
  client_side c = start_client();
  ASSERT_EQ(finish_client(c).status, 200u);
  expect_text(finish_client(c), 401, pake_finish_failed_text);
  // The authorization made by the first finish is still good.
  EXPECT_FALSE(token_of(session_client(c)).empty());
}

TEST_F(routes_test, finish_expires_sixty_seconds_after_the_start) {
  instant started = now;
  // Both clients start at the same instant, so one can be tested just before the limit and the
  // other exactly on it.
  client_side late = start_client();
  client_side in_time = start_client();
  now = started + handshake_life - 1ms;
  EXPECT_EQ(finish_client(in_time).status, 200u);
  now = started + handshake_life;
  expect_text(finish_client(late), 401, pake_finish_failed_text);
  // The late finish also removed its expired handshake; no new start was needed to clear it.
  EXPECT_EQ(server().counts().pending, 0u);
}

TEST_F(routes_test, session_expires_sixty_seconds_after_the_start_even_after_an_early_finish) {
  instant started = now;
  client_side c = start_client();
  // The finish comes after one second, but the authorization still ends at started +
  // handshake_life. Were it timed from the finish, it would last a second longer and the next
  // check would fail.
  now = started + 1s;
  ASSERT_EQ(finish_client(c).status, 200u);
  now = started + handshake_life;
  expect_text(session_client(c), 401, pake_session_failed_text);
  EXPECT_EQ(server().counts().authorizations, 0u) << "an expired authorization is removed";
  now = started + 1s;  // even a clock that goes back finds nothing left
  expect_text(session_client(c), 401, pake_session_failed_text);
}

// Unlike finish, where one wrong proof uses up the handshake, a wrong session proof changes
// nothing and the client may try again until the time runs out.
TEST_F(routes_test, a_wrong_session_proof_leaves_the_authorization) {
  client_side c = start_client();
  ASSERT_EQ(finish_client(c).status, 200u);
  auto right = compute_pairing_proof(c.key, c.transcript, pairing_role::session);
  auto wrong = right;
  // Changes the last of the 32 bytes, which a comparison that ended early would miss.
  wrong[31] ^= 1;
  expect_text(session_with(c.handshake_id, wrong), 401, pake_session_failed_text);
  expect_text(session_with(c.handshake_id, bytes(right.begin(), right.end() - 1)), 401, pake_session_failed_text);
  expect_text(session_with(c.handshake_id, compute_pairing_proof(c.key, c.transcript, pairing_role::server)), 401,
              pake_session_failed_text);
  // The last moment at which the authorization is valid. The clock has not moved since the start,
  // so this is one millisecond short of its life.
  now += handshake_life - 1ms;
  EXPECT_FALSE(token_of(session_with(c.handshake_id, right)).empty());
  expect_text(session_with(c.handshake_id, right), 401, pake_session_failed_text);
}

TEST_F(routes_test, session_with_the_registry_full_fails_and_drops_the_authorization) {
  client_side c = start_client();
  ASSERT_EQ(finish_client(c).status, 200u);
  // Kept so that one place can be freed below. fill_sessions would leave no token to remove.
  auto held = sessions.issue(session_kind::browser);
  ASSERT_TRUE(held);
  fill_sessions();
  // Here a full registry reads like any other failed session request, whereas /pair answers it
  // with a 503.
  expect_text(session_client(c), 401, pake_session_failed_text);
  EXPECT_EQ(server().counts().authorizations, 0u);
  ASSERT_TRUE(sessions.remove(*held));
  // There is room again and the proof is right, but the authorization was given up by the failed
  // try. The client has to begin a new exchange.
  expect_text(session_client(c), 401, pake_session_failed_text);
  EXPECT_EQ(sessions.size(), max_session_tokens - 1);
}

TEST_F(routes_test, a_later_start_purges_expired_handshakes_and_authorizations) {
  instant started = now;
  client_side finished = start_client();
  ASSERT_EQ(finish_client(finished).status, 200u);
  // The returned client is not needed; the call is there to leave one unfinished handshake beside
  // the authorization.
  start_client();
  EXPECT_EQ(server().counts().pending, 1u);
  EXPECT_EQ(server().counts().authorizations, 1u);
  // Everything so far began at the same instant and expires together. The next start clears
  // attempts, handshakes and authorizations before adding its own, so one attempt and one
  // handshake remain.
  now = started + handshake_life;
  start_client();
  auto counts = server().counts();
  EXPECT_EQ(counts.start_attempts, 1u);
  EXPECT_EQ(counts.pending, 1u);
  EXPECT_EQ(counts.authorizations, 0u);
}

// ---- the handlers over the run's stores ----

// The routes as the server mounts them: each handler reads its body, then answers with the run's stores.
class run_routes_test : public ::testing::Test {
 public:
  // The real set of stores in place of the fixture's hand-fed ones, with its own code and
  // identity. Time cannot be steered here, so the expiry rules are tested in routes_test instead.
  services run;

  using handler = runtime::task<http::response> (*)(http::request&, services&);
  // Runs the handler to completion on this thread. The request is a local that outlives the
  // blocking call, so the handler may refer to it while it runs.
  http::response call(handler h, std::string body, std::string content_type = std::string(json_type)) {
    fake_request req(std::move(body), std::move(content_type));
    return runtime::block_on(h(req, run));
  }

  client_side start_client() {
    // The code is asked from the stores, not taken from test_code, because the server checks
    // against the one this run holds.
    client_side c{start_pake(spake2_role::a, run.pairing_code())};
    take_start_answer(c, call(handle_pake_start, json::write(start_request{c.started.message})));
    return c;
  }
  http::response finish_client(const client_side& c) { return call(handle_pake_finish, json::write(finish_of(c))); }
  http::response session_client(const client_side& c) {
    return call(handle_pake_session, json::write(session_of(c)));
  }
};

TEST_F(run_routes_test, pair_reads_its_form_before_the_code_is_checked) {
  const std::string code = run.pairing_code();
  std::string wrong = code;
  // Changes the last digit, so the result is sure to differ from the code and is still all digits:
  // 3 becomes 4, and 9 turns to 0 instead of running past the digits.
  wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
  expect_text(call(handle_pair, "pairing=" + wrong, std::string(form_type)), 401, pair_incorrect_code_text);
  EXPECT_EQ(run.guard.recent_failures(), 1u);

  // The reader's rejections come before the check, so they record nothing.
  expect_text(call(handle_pair, "pairing=" + code, std::string(json_type)), 415, http::form_content_type_text);
  // The right code under the wrong field name is refused by the reader, with a message naming the
  // field it lacks.
  auto missing = call(handle_pair, "code=" + code, std::string(form_type));
  EXPECT_EQ(missing.status, 422u);
  EXPECT_EQ(missing.body, std::string(http::form_prefix) + "missing field `pairing`");
  // Both copies hold the right code, yet a repeated field is an error; the reader does not pick
  // one of them.
  auto twice = call(handle_pair, "pairing=" + code + "&pairing=" + code, std::string(form_type));
  EXPECT_EQ(twice.status, 422u);
  // Still the single failure from the wrong code, so three rejected bodies moved the lockout no
  // closer.
  EXPECT_EQ(run.guard.recent_failures(), 1u);
  EXPECT_EQ(run.sessions.size(), 0u);

  // A field the form does not name is passed over.
  std::string token = token_of(call(handle_pair, "other=1&pairing=" + code, std::string(form_type)));
  EXPECT_EQ(run.sessions.lookup(token), session_kind::browser);
}

TEST_F(run_routes_test, disconnect_reads_its_form) {
  auto token = run.sessions.issue(session_kind::browser);
  ASSERT_TRUE(token);
  // A misnamed field is stopped by the reader, and the token stays valid.
  EXPECT_EQ(call(handle_disconnect, "tok=" + *token, std::string(form_type)).status, 422u);
  EXPECT_EQ(run.sessions.lookup(*token), session_kind::browser);
  expect_bare(call(handle_disconnect, "token=" + *token, std::string(form_type)), 204);
  EXPECT_EQ(run.sessions.lookup(*token), session_kind::unknown);
}

TEST_F(run_routes_test, start_rejections_of_the_json_reader) {
  // The content type is judged first: this body is well-formed JSON of the right shape and still
  // gets a 415.
  expect_text(call(handle_pake_start, "{\"client_message\":[65]}", "text/plain"), 415,
              http::json_content_type_text);
  auto as_text = call(handle_pake_start, "{\"client_message\":\"QUFB\"}");
  EXPECT_EQ(as_text.status, 422u);
  // rfind with position 0 looks at the start alone, so this tests for the prefix and leaves the
  // rest of the message, which comes from the parser, open.
  EXPECT_EQ(as_text.body.rfind(http::json_shape_prefix, 0), 0u) << as_text.body;
  // Array elements are bytes, so 256 is a mismatch of shape and is not cut down to 0.
  auto over_255 = call(handle_pake_start, "{\"client_message\":[256]}");
  EXPECT_EQ(over_255.status, 422u);
  // Broken syntax is a 400, while valid JSON of the wrong shape is a 422.
  auto malformed = call(handle_pake_start, "{\"client_message\":[");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_EQ(malformed.body.rfind(http::json_syntax_prefix, 0), 0u) << malformed.body;
  // The rejected bodies did not reach the pairing server, so they use up none of the client's
  // attempts.
  EXPECT_EQ(run.pairing.counts().start_attempts, 0u);
}

TEST_F(run_routes_test, the_exchange_uses_the_json_reader) {
  client_side c = start_client();
  // A real ID without a proof. This differs from a proof of the wrong length, which does reach the
  // server and uses up the handshake.
  auto res = call(handle_pake_finish, "{\"handshake_id\":\"" + c.handshake_id + "\"}");
  EXPECT_EQ(res.status, 422u);
  EXPECT_EQ(res.body.rfind(http::json_shape_prefix, 0), 0u) << res.body;
  EXPECT_NE(res.body.find("client_proof"), std::string::npos) << res.body;
  // A rejected body consumes nothing.
  EXPECT_EQ(finish_client(c).status, 200u);
  // Refused for its content type before the body is looked at, so the authorization from the
  // finish survives for the next call.
  EXPECT_EQ(call(handle_pake_session, "[]", "text/plain").status, 415u);
  EXPECT_EQ(session_client(c).status, 200u);
}

TEST_F(run_routes_test, start_reports_the_run_identity_and_binds_the_run_code) {
  auto identity = run.identity();
  ASSERT_TRUE(identity.ok()) << identity.error_text();
  client_side c{start_pake(spake2_role::a, run.pairing_code())};
  // The body is assembled by hand, not with json::write, so the accepted wire form is checked
  // independently of the project's own writer.
  auto res = call(handle_pake_start, "{\"client_message\":" + json_bytes(c.started.message) + "}");
  ASSERT_EQ(res.status, 200u) << res.body;
  auto answer = json::read<start_response>(res.body).value();
  // The fingerprint comes from the run's identity, the value a client can compare with the
  // certificate it meets.
  EXPECT_EQ(answer.fingerprint, identity->get().fingerprint);
  // Parses the same response a second time to complete the client, which then holds the key and
  // transcript for both proofs.
  take_start_answer(c, res);

  // Succeeds just if the server ran its side with this run's code, since the client used that one.
  EXPECT_EQ(finish_client(c).status, 200u);
  std::string token = token_of(session_client(c));
  EXPECT_EQ(run.sessions.lookup(token), session_kind::desktop);

  // A token from the exchange can be given up through the same form as a browser's.
  expect_bare(call(handle_disconnect, "token=" + token, std::string(form_type)), 204);
  EXPECT_EQ(run.sessions.lookup(token), session_kind::unknown);
}

}  // namespace
}  // namespace zelk::connectivity
