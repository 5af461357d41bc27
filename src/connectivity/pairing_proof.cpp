// Pairing transcript, confirmation keys and proofs; see pairing_proof.hpp.
#include "connectivity/pairing_proof.hpp"

#include <sodium.h>

#include <array>
#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/fatal.hpp"
#include "runtime/hex.hpp"

namespace zelk::connectivity {

namespace {

// These texts are hashed into the exchange and the proofs, so both desktops need identical bytes.
// The size checks stop the build when an edit changes a length.
static_assert(pairing_client_identity.size() == 22);
static_assert(pairing_server_identity.size() == 22);
static_assert(pairing_client_identity != pairing_server_identity);
static_assert(pairing_transcript_label.size() == 23);
static_assert(pairing_confirmation_label.size() == 26);
static_assert(pairing_client_role_text.size() == 6);
static_assert(pairing_server_role_text.size() == 6);
static_assert(pairing_session_role_text.size() == 7);
// Equal role texts would give client and server the same confirmation key, and one side's proof
// could be sent back as the other's.
static_assert(pairing_client_role_text != pairing_server_role_text);
// hmac_sha256 writes this many bytes through a bare pointer, so the key and proof buffers must
// have exactly this size.
static_assert(pairing_key_size == crypto_auth_hmacsha256_BYTES);
static_assert(pairing_proof_size == crypto_auth_hmacsha256_BYTES);

// The single expand block of HKDF carries this counter.
constexpr std::uint8_t hkdf_first_block = 0x01;

void ensure_sodium() {
  // Runs once, on the first call. sodium_init answers 1 when the library was already initialised,
  // so only a negative value is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) zelk::fatal("libsodium could not be initialised");
}

bool valid_message_size(std::size_t size) { return size >= 1 && size <= pairing_message_max_size; }

// Writes the length as four bytes, highest first: 300 becomes 00 00 01 2c. Sizes must fit in 32
// bits.
void append_length(std::vector<std::uint8_t>& out, std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

// The length in front keeps field borders unambiguous: "ab" then "c" and "a" then "bc" join to the
// same text but encode differently.
template <class bytes>
void append_field(std::vector<std::uint8_t>& out, const bytes& field) {
  append_length(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

// HMAC-SHA-256 over the concatenation of parts; libsodium hashes keys longer than a block first,
// as HMAC prescribes.
void hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::uint8_t* out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (const auto& part : parts) crypto_auth_hmacsha256_update(&st, part.data(), part.size());
  crypto_auth_hmacsha256_final(&st, out);
  // The state is derived from the key, so it is wiped as well.
  sodium_memzero(&st, sizeof st);
}

// A view without a copy; the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view pairing_role_text(pairing_role role) {
  switch (role) {
    case pairing_role::client:
      return pairing_client_role_text;
    case pairing_role::server:
      return pairing_server_role_text;
    case pairing_role::session:
      return pairing_session_role_text;
  }
  // Reached only by a value outside the enumeration, for which no proof can be made.
  zelk::fatal("unknown pairing role");
}

spake2_started start_pake(spake2_role role, std::string_view pairing_code) {
  // Both roles pass the identities in the same order, client first; the role alone tells the two
  // sides apart.
  return spake2_start(role, pairing_code, pairing_client_identity, pairing_server_identity);
}

result<std::vector<std::uint8_t>> finish_pake(spake2_state state, std::span<const std::uint8_t> peer_message) {
  // Any failure of the exchange already carries spake2_failure_text, the one text callers show.
  return spake2_finish(std::move(state), peer_message);
}

// Checks every input before building, so a transcript has either the full fixed layout or an error
// in its place. The hex fields are copied unchanged, and a difference in letter case alone gives
// another transcript.
result<std::vector<std::uint8_t>> build_pairing_transcript(std::string_view handshake_id,
                                                           std::span<const std::uint8_t> client_message,
                                                           std::span<const std::uint8_t> server_message,
                                                           std::string_view fingerprint) {
  if (handshake_id.size() != pairing_handshake_id_size || !is_hex_text(handshake_id)) {
    return zelk::fail(std::string(invalid_handshake_id_text));
  }
  if (fingerprint.size() != pairing_fingerprint_size || !is_hex_text(fingerprint)) {
    return zelk::fail(std::string(invalid_fingerprint_text));
  }
  if (!valid_message_size(client_message.size()) || !valid_message_size(server_message.size())) {
    return zelk::fail(std::string(invalid_exchange_message_text));
  }
  std::vector<std::uint8_t> out;
  // Room for the label and four fields with one length each, so appending need not reallocate.
  out.reserve(pairing_transcript_label.size() + 4 * pairing_length_field_size + handshake_id.size() +
              client_message.size() + server_message.size() + fingerprint.size());
  // The label has a fixed size and goes first without a length. The order of the fields after it
  // is part of the format that both sides must share.
  out.insert(out.end(), pairing_transcript_label.begin(), pairing_transcript_label.end());
  append_field(out, handshake_id);
  append_field(out, client_message);
  append_field(out, server_message);
  append_field(out, fingerprint);
  return out;
}

// Gives each role its own key from the same shared key and transcript.
std::vector<std::uint8_t> derive_confirmation_key(std::span<const std::uint8_t> shared_key,
                                                  std::span<const std::uint8_t> transcript, pairing_role role) {
  ensure_sodium();
  // HKDF-SHA-256 written out: the output is one block, so expand is a single HMAC.
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> prk{};
  // The extract step: the transcript is the salt and so the HMAC key, while the shared key is the
  // message. Swapping them would give a different result.
  hmac_sha256(transcript, {shared_key}, prk.data());
  const std::array<std::uint8_t, 1> counter = {hkdf_first_block};
  std::vector<std::uint8_t> okm(pairing_key_size);
  // The expand step hashes label, role and counter. For the client that is 26 + 6 + 1 = 33 bytes,
  // for the session 26 + 7 + 1 = 34.
  hmac_sha256(prk, {as_bytes(pairing_confirmation_label), as_bytes(pairing_role_text(role)), counter}, okm.data());
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

std::vector<std::uint8_t> compute_pairing_proof(std::span<const std::uint8_t> shared_key,
                                                std::span<const std::uint8_t> transcript, pairing_role role) {
  std::vector<std::uint8_t> key = derive_confirmation_key(shared_key, transcript, role);
  std::vector<std::uint8_t> proof(pairing_proof_size);
  // The transcript is used twice, in deriving the key and as the message here, so a change to any
  // field changes the proof.
  hmac_sha256(key, {transcript}, proof.data());
  sodium_memzero(key.data(), key.size());
  return proof;
}

// The role is that of the side that made the proof, not of the one checking it. The expected proof
// is recomputed and compared.
result<void> verify_pairing_proof(std::span<const std::uint8_t> shared_key, std::span<const std::uint8_t> transcript,
                                  pairing_role role, std::span<const std::uint8_t> proof) {
  std::vector<std::uint8_t> expected = compute_pairing_proof(shared_key, transcript, role);
  bool equal = false;
  // crypto_verify_32 reads 32 bytes from both pointers, so a proof of another length, an empty one
  // included, is refused without being read.
  if (proof.size() == pairing_proof_size) {
    // crypto_verify_32 ORs the differences of all 32 byte pairs before it answers.
    equal = crypto_verify_32(proof.data(), expected.data()) == 0;
  }
  // Wiped before the result is examined, so both outcomes leave no expected proof in this buffer.
  sodium_memzero(expected.data(), expected.size());
  if (!equal) return zelk::fail(std::string(pairing_authentication_failed_text));
  return {};
}

}  // namespace zelk::connectivity
