// Pairing transcript layout and checks, confirmation keys, proofs and their verification, and a
// whole pairing run through both sides' calls.
#include "connectivity/pairing_proof.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace zelk::connectivity;

using bytes = std::vector<std::uint8_t>;

// Both identifiers are valid hex of the sizes the builder accepts, 32 digits here and 64 for the
// fingerprint. They hold the letters a to f, which the upper-casing test needs: an all-digit value
// would not change there.
const std::string handshake_id = "0123456789abcdef0123456789abcdef";
const std::string fingerprint = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Counts up from `first` and wraps at 256, so neighbouring bytes differ and a shifted or swapped
// copy shows up in a comparison. filled(3, 0x41) gives 0x41, 0x42, 0x43.
bytes filled(std::size_t size, std::uint8_t first) {
  bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// The first bytes, 0x41 and 0x42, are the role bytes of real exchange messages. The rest is a
// plain count and no real exchange produced it, so these serve the transcript and proof tests,
// while the PairingExchange tests call start_pake.
const bytes client_message = filled(33, 0x41);
const bytes server_message = filled(33, 0x42);
const bytes shared_key = filled(32, 0x90);

bytes of_text(std::string_view text) { return bytes(text.begin(), text.end()); }

// A failed build is recorded as a test failure and yields an empty vector, because ASSERT macros
// cannot be used in a function that returns a value. A caller comparing with EXPECT_NE would
// accept the empty result, so the check in here is what catches a refusal.
bytes transcript_of(std::string_view id, const bytes& client, const bytes& server, std::string_view fp) {
  auto t = build_pairing_transcript(id, client, server, fp);
  EXPECT_TRUE(t.ok()) << t.error_text();
  return t.ok() ? *t : bytes{};
}

// RFC 5869 through OpenSSL's own HKDF, independent of the code under test.
bytes openssl_hkdf(const bytes& key, const bytes& salt, const bytes& info) {
  // The context keeps its own reference to the algorithm, and both are released before the result
  // code is checked, so a failed derivation leaks nothing.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The OSSL_PARAM constructors take non-const pointers even for inputs, hence the casts. A size
  // of 0 for the digest name tells OpenSSL to measure the string itself. The list must finish with
  // the end marker, since no count is passed.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  // 32 bytes is one SHA-256 output, so the expand step of HKDF runs a single round.
  bytes out(32);
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  EXPECT_EQ(rc, 1);
  return out;
}

// The buffer starts at the largest digest size OpenSSL knows and is cut to the length HMAC
// reports, which is 32 for SHA-256. Without the resize the trailing zeros would break every
// comparison with a proof.
bytes openssl_hmac(const bytes& key, const bytes& data) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size);
  out.resize(size);
  return out;
}

// Tests that loop over the roles take them from here, so a role added to the enum must be added to
// this list too or those loops will skip it.
constexpr pairing_role all_roles[] = {pairing_role::client, pairing_role::server, pairing_role::session};

// The label and role lengths enter the layout: the transcript label's 23 bytes shift every offset
// computed below, and the confirmation label plus role text form the HKDF info. Client and server
// texts have equal length, so their content alone must tell them apart.
TEST(PairingLabels, HaveTheirFixedSizesAndDiffer) {
  EXPECT_EQ(pairing_client_identity.size(), 22u);
  EXPECT_EQ(pairing_server_identity.size(), 22u);
  EXPECT_NE(pairing_client_identity, pairing_server_identity);
  EXPECT_EQ(pairing_transcript_label.size(), 23u);
  EXPECT_EQ(pairing_confirmation_label.size(), 26u);
  EXPECT_EQ(pairing_role_text(pairing_role::client).size(), 6u);
  EXPECT_EQ(pairing_role_text(pairing_role::server).size(), 6u);
  EXPECT_EQ(pairing_role_text(pairing_role::session).size(), 7u);
  EXPECT_NE(pairing_role_text(pairing_role::client), pairing_role_text(pairing_role::server));
}

TEST(PairingTranscript, LaysOutNineFieldsWithBigEndianLengths) {
  const bytes t = transcript_of(handshake_id, client_message, server_message, fingerprint);
  // 23 label bytes, four 4-byte lengths and contents of 32, 33, 33 and 64 bytes: 23 + 16 + 162 =
  // 201. ASSERT stops here on a wrong size, before the long byte-by-byte comparison.
  ASSERT_EQ(t.size(), 201u);

  // The label opens the transcript without a length of its own; the other eight fields are four
  // pairs of length and content.
  bytes expected = of_text(pairing_transcript_label);
  const auto field = [&expected](std::initializer_list<std::uint8_t> length, const bytes& content) {
    expected.insert(expected.end(), length);
    expected.insert(expected.end(), content.begin(), content.end());
  };
  // The lengths are written out by hand instead of computed, so the byte order is checked too: 32
  // is 00 00 00 20, with the most significant byte first.
  field({0x00, 0x00, 0x00, 0x20}, of_text(handshake_id));
  field({0x00, 0x00, 0x00, 0x21}, client_message);
  field({0x00, 0x00, 0x00, 0x21}, server_message);
  field({0x00, 0x00, 0x00, 0x40}, of_text(fingerprint));
  EXPECT_EQ(t, expected);
}

TEST(PairingTranscript, MessagesOfOneAnd128BytesPassAndSetTheirLengths) {
  const bytes one = filled(1, 0x41);
  const bytes most = filled(128, 0x10);
  const bytes t = transcript_of(handshake_id, one, most, fingerprint);
  // 135 is everything except the two messages: 23 + 4 * 4 + 32 + 64. With messages of 1 and 128
  // bytes the total is 264.
  ASSERT_EQ(t.size(), 135u + 1 + 128);
  // Skips the label, the ID's length and the ID, so the client message's length sits at bytes 59
  // to 62. Its single content byte is at 63, which puts the server's length at 64 to 67.
  const std::size_t client_length_at = 23 + 4 + 32;
  EXPECT_EQ(bytes(t.begin() + client_length_at, t.begin() + client_length_at + 4), (bytes{0, 0, 0, 1}));
  const std::size_t server_length_at = client_length_at + 4 + 1;
  EXPECT_EQ(bytes(t.begin() + server_length_at, t.begin() + server_length_at + 4), (bytes{0, 0, 0, 0x80}));
}

// Swapping the messages must not give the same transcript, or one side's message could stand for the other's.
TEST(PairingTranscript, NothingIsFoldedOrReordered) {
  const bytes base = transcript_of(handshake_id, client_message, server_message, fingerprint);
  // Upper-case hex is accepted, as transcript_of expects success, yet it gives another transcript.
  // Both sides must therefore pass the ID and fingerprint in the same letter case or their proofs
  // will not match.
  std::string upper_fp = fingerprint;
  for (char& c : upper_fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_id = handshake_id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_NE(transcript_of(handshake_id, client_message, server_message, upper_fp), base);
  EXPECT_NE(transcript_of(upper_id, client_message, server_message, fingerprint), base);
  EXPECT_NE(transcript_of(handshake_id, server_message, client_message, fingerprint), base);
}

// The checks run in the order ID, fingerprint, messages. The two rows with several bad arguments
// prove it: with everything wrong the ID is named, and with a good ID the fingerprint is named
// before either message.
TEST(PairingTranscript, RefusesBadArgumentsInItsOrderOfChecks) {
  // Still 32 characters long, but the last one is g, so the digit check has to catch it and not
  // the length check. The fingerprint below is the opposite case: good digits, one too few.
  const std::string bad_id = "0123456789abcdef0123456789abcdeg";
  const std::string bad_fp = fingerprint.substr(1);
  const bytes empty;
  // One byte over the 128 that an earlier test shows to be accepted.
  const bytes too_long = filled(129, 0);
  // The members stand in another order than the builder's parameters: the fingerprint is second
  // here but last in the call. Keep to this order when adding a row, because swapped strings would
  // still compile.
  struct refusal {
    std::string id, fp;
    bytes client, server;
    std::string_view text;
  };
  const refusal cases[] = {
      {handshake_id.substr(1), fingerprint, client_message, server_message, "Invalid handshake ID"},
      {handshake_id + "0", fingerprint, client_message, server_message, "Invalid handshake ID"},
      {bad_id, fingerprint, client_message, server_message, "Invalid handshake ID"},
      {"0123456789abcdef 123456789abcdef", fingerprint, client_message, server_message, "Invalid handshake ID"},
      {bad_id, bad_fp, empty, too_long, "Invalid handshake ID"},
      {handshake_id, bad_fp, client_message, server_message, "Invalid certificate fingerprint"},
      {handshake_id, fingerprint + "a", client_message, server_message, "Invalid certificate fingerprint"},
      {handshake_id, fingerprint.substr(0, 63) + "x", client_message, server_message,
       "Invalid certificate fingerprint"},
      {handshake_id, bad_fp, empty, too_long, "Invalid certificate fingerprint"},
      {handshake_id, fingerprint, empty, server_message, "Invalid exchange message"},
      {handshake_id, fingerprint, client_message, empty, "Invalid exchange message"},
      {handshake_id, fingerprint, too_long, server_message, "Invalid exchange message"},
      {handshake_id, fingerprint, client_message, too_long, "Invalid exchange message"},
  };
  for (const auto& c : cases) {
    auto t = build_pairing_transcript(c.id, c.client, c.server, c.fp);
    // ASSERT ends the test here, since reading the error text makes sense just for a refused call.
    // The ID and fingerprint are printed to identify the row.
    ASSERT_FALSE(t.ok()) << c.id << " / " << c.fp;
    EXPECT_EQ(t.error_text(), c.text) << c.id << " / " << c.fp;
  }
}

TEST(PairingProof, ConfirmationKeyIsHkdfWithTheTranscriptAsSalt) {
  const bytes t = transcript_of(handshake_id, client_message, server_message, fingerprint);
  for (pairing_role role : all_roles) {
    // The info is the label followed directly by the role text, with no separator or length: 26 +
    // 6 = 32 bytes for client and server, 26 + 7 = 33 for session.
    bytes info = of_text(pairing_confirmation_label);
    const bytes role_text = of_text(pairing_role_text(role));
    info.insert(info.end(), role_text.begin(), role_text.end());
    // The shared key is the input key material and the transcript is the salt, so a confirmation
    // key belongs to one exchange as well as to one role.
    EXPECT_EQ(derive_confirmation_key(shared_key, t, role), openssl_hkdf(shared_key, t, info));
  }
}

TEST(PairingProof, ProofIsHmacOfTheTranscriptUnderTheConfirmationKey) {
  const bytes t = transcript_of(handshake_id, client_message, server_message, fingerprint);
  for (pairing_role role : all_roles) {
    const bytes proof = compute_pairing_proof(shared_key, t, role);
    EXPECT_EQ(proof.size(), 32u);
    // The transcript enters twice, once as salt of the key and once as the message under that key.
    // The key comes from the code under test, which is sound because the previous test compares it
    // with OpenSSL's result.
    EXPECT_EQ(proof, openssl_hmac(derive_confirmation_key(shared_key, t, role), t));
  }
}

// Frozen values: they pin the labels and role texts, which every desktop must share.
TEST(PairingProof, FixedInputsGiveFrozenProofs) {
  const bytes t = transcript_of(handshake_id, client_message, server_message, fingerprint);
  // Writes the high half of each byte first, so 0x5c becomes "5c", in lower case like the expected
  // strings.
  const auto hex = [](const bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t v : b) {
      out.push_back(digits[v >> 4]);
      out.push_back(digits[v & 0xf]);
    }
    return out;
  };
  // The tests above build their expectation from the same label constants, so an edited label
  // would still pass them. These literals do not follow such an edit and would fail.
  EXPECT_EQ(hex(compute_pairing_proof(shared_key, t, pairing_role::client)),
            "5464e28995f93df3de996f911fd3e2855f76ed3f3aaf79dae69b5978629470f8");
  EXPECT_EQ(hex(compute_pairing_proof(shared_key, t, pairing_role::server)),
            "d145b07a2033b43cd89d343246f09bd668707096e506efcc39f0263d12a62f32");
  EXPECT_EQ(hex(compute_pairing_proof(shared_key, t, pairing_role::session)),
            "a655140bb8fc674e081ee2a9864f8ffd359c9647115afec4eb34ce652bf65320");
}

// A side that has seen one proof must not be able to hand it in where another role's proof is due,
// so no two may be equal even with the same key and transcript.
TEST(PairingProof, TheThreeRolesGiveThreeDifferentProofs) {
  const bytes t = transcript_of(handshake_id, client_message, server_message, fingerprint);
  const bytes client = compute_pairing_proof(shared_key, t, pairing_role::client);
  const bytes server = compute_pairing_proof(shared_key, t, pairing_role::server);
  const bytes session = compute_pairing_proof(shared_key, t, pairing_role::session);
  EXPECT_NE(client, server);
  EXPECT_NE(client, session);
  EXPECT_NE(server, session);
}

TEST(PairingProof, EveryByteOfTranscriptAndKeyChangesEveryProof) {
  const bytes t = transcript_of(handshake_id, client_message, server_message, fingerprint);
  for (pairing_role role : all_roles) {
    const bytes base = compute_pairing_proof(shared_key, t, role);
    // Covers label, lengths and contents alike. With 201 transcript bytes, 32 key bytes and one
    // base value, each role takes 234 proofs.
    for (std::size_t i = 0; i < t.size(); ++i) {
      bytes changed = t;
      changed[i] ^= 0x01;
      ASSERT_NE(compute_pairing_proof(shared_key, changed, role), base) << "transcript byte " << i;
    }
    for (std::size_t i = 0; i < shared_key.size(); ++i) {
      bytes changed = shared_key;
      changed[i] ^= 0x80;
      ASSERT_NE(compute_pairing_proof(changed, t, role), base) << "key byte " << i;
    }
  }
}

TEST(PairingProof, VerifyAcceptsOnlyTheExactProofOfItsRole) {
  const bytes t = transcript_of(handshake_id, client_message, server_message, fingerprint);
  const bytes proof = compute_pairing_proof(shared_key, t, pairing_role::client);
  EXPECT_TRUE(verify_pairing_proof(shared_key, t, pairing_role::client, proof).ok());

  // Requires the failure and its exact text, so a wrong length, wrong bytes and a wrong role
  // cannot be told apart from the answer.
  const auto refused = [&](const bytes& candidate, pairing_role role) {
    auto r = verify_pairing_proof(shared_key, t, role, candidate);
    return !r.ok() && r.error_text() == "Pairing authentication failed";
  };
  for (std::size_t bit = 0; bit < proof.size() * 8; ++bit) {
    bytes flipped = proof;
    // Bit 13, for example, is byte 1 with mask 0x20. The loop tries all 256 single-bit changes of
    // the 32-byte proof.
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_TRUE(refused(flipped, pairing_role::client)) << "bit " << bit;
  }
  // The first 32 bytes are the correct proof, so a comparison limited to the expected length would
  // accept it. The shortened and empty candidates cover a comparison limited to the candidate's
  // length.
  bytes longer = proof;
  longer.push_back(0);
  EXPECT_TRUE(refused(bytes(proof.begin(), proof.end() - 1), pairing_role::client));
  EXPECT_TRUE(refused(longer, pairing_role::client));
  EXPECT_TRUE(refused(bytes{}, pairing_role::client));
  // The bytes are right but were made for the client role. Verification derives its key from the
  // role it is given, so they fail for the other two.
  EXPECT_TRUE(refused(proof, pairing_role::server));
  EXPECT_TRUE(refused(proof, pairing_role::session));
}

TEST(PairingExchange, FinishRefusesMessagesOfTheWrongSizeOrOwnRole) {
  auto peer = start_pake(spake2_role::b, "123456");
  bytes own_role = peer.message;
  // The peer is role b, whose messages start with 0x42. With 0x41 the message claims to come from
  // role a, the very side that is about to finish.
  own_role[0] = 0x41;
  bytes longer = peer.message;
  longer.push_back(0);
  const bytes shorter(peer.message.begin(), peer.message.end() - 1);
  for (const bytes& m : {shorter, longer, own_role}) {
    // A fresh start is needed for every message, because finish_pake takes the state by move and
    // uses it up. Both sides share the code, so the altered message is the sole reason for the
    // failure.
    auto a = start_pake(spake2_role::a, "123456");
    auto key = finish_pake(std::move(a.state), m);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error_text(), "PAKE exchange failed");
  }
}

// Both sides' calls in the order the client and the server make them.
struct pairing_run {
  // Everything starts as false, so a run that stops early reports no agreement at all and the
  // matching-code test fails on it.
  bool client_proof_accepted = false;
  bool server_proof_accepted = false;
  bool session_proofs_equal = false;
  bool keys_equal = false;
};

// Each side keeps its own key and transcript throughout, and a proof made with one side's pair is
// checked with the other's. Comparing or verifying within one side would succeed whatever the
// codes were.
pairing_run run_pairing(std::string_view client_code, std::string_view server_code) {
  pairing_run run;
  auto client = start_pake(spake2_role::a, client_code);
  auto server = start_pake(spake2_role::b, server_code);

  // The server can finish as soon as it has the client's message, while the client has to wait for
  // the server's. Finishing must succeed even with different codes: the exchange itself does not
  // reveal a mismatch, the proofs do.
  auto server_key = finish_pake(std::move(server.state), client.message);
  EXPECT_TRUE(server_key.ok());
  auto server_transcript = build_pairing_transcript(handshake_id, client.message, server.message, fingerprint);
  EXPECT_TRUE(server_transcript.ok());

  auto client_key = finish_pake(std::move(client.state), server.message);
  EXPECT_TRUE(client_key.ok());
  // The client's message comes first on both sides. If each side put its own message first, the
  // transcripts would differ and no proof would verify.
  auto client_transcript = build_pairing_transcript(handshake_id, client.message, server.message, fingerprint);
  EXPECT_TRUE(client_transcript.ok());
  // EXPECT does not stop the function, so this guards the dereferences that follow.
  if (!server_key || !server_transcript || !client_key || !client_transcript) return run;
  run.keys_equal = *client_key == *server_key;

  const bytes client_proof = compute_pairing_proof(*client_key, *client_transcript, pairing_role::client);
  run.client_proof_accepted =
      verify_pairing_proof(*server_key, *server_transcript, pairing_role::client, client_proof).ok();
  const bytes server_proof = compute_pairing_proof(*server_key, *server_transcript, pairing_role::server);
  run.server_proof_accepted =
      verify_pairing_proof(*client_key, *client_transcript, pairing_role::server, server_proof).ok();
  // The session proof is compared directly, since each side can compute it on its own once the
  // keys agree.
  run.session_proofs_equal = compute_pairing_proof(*client_key, *client_transcript, pairing_role::session) ==
                             compute_pairing_proof(*server_key, *server_transcript, pairing_role::session);
  return run;
}

TEST(PairingExchange, TheSameCodeConfirmsInBothDirections) {
  const pairing_run run = run_pairing("482913", "482913");
  EXPECT_TRUE(run.keys_equal);
  EXPECT_TRUE(run.client_proof_accepted);
  EXPECT_TRUE(run.server_proof_accepted);
  EXPECT_TRUE(run.session_proofs_equal);
}

TEST(PairingExchange, ADifferentCodeFinishesButFailsTheFirstProofCheck) {
  // The codes differ in the last digit alone, which is enough to give unrelated keys.
  const pairing_run run = run_pairing("482913", "482914");
  EXPECT_FALSE(run.keys_equal);
  EXPECT_FALSE(run.client_proof_accepted);
  EXPECT_FALSE(run.server_proof_accepted);
  EXPECT_FALSE(run.session_proofs_equal);
}

}  // namespace
