// Pairing cryptography shared by the pairing routes and the pairing client: the exchange with the
// fixed role identities, the transcript that binds it to the handshake and the server's
// certificate fingerprint, and the per-role proofs that confirm the key.
//
// API (none keeps state, locks, waits or logs; all are safe on any thread)
//   start_pake(role, pairing_code) -> spake2_started
//       SPAKE2 start with the code's six digit bytes as password, identity A = the client role
//       label, identity B = the server role label (whichever role is played). The client
//       starts as A, the server as B.
//   finish_pake(state, peer_message) -> result<32-byte shared key>; error "PAKE exchange failed".
//       Consumes the state in every case.
//   build_pairing_transcript(handshake_id, client_message, server_message, fingerprint)
//       -> result<bytes>; checked in this order: "Invalid handshake ID" (not 32 hex digits),
//       "Invalid certificate fingerprint" (not 64 hex digits), "Invalid exchange message"
//       (either message empty or over 128 bytes). Layout: pairing label (23 bytes), then the
//       id, the client message, the server message and the fingerprint, each after its length
//       as 4 bytes big-endian. Nothing is case-folded.
//   derive_confirmation_key(shared_key, transcript, role) -> 32 bytes
//       HKDF-SHA-256: salt = transcript, key material = shared key,
//       info = confirmation label || role text.
//   compute_pairing_proof(shared_key, transcript, role) -> 32 bytes
//       HMAC-SHA-256 keyed with the role's confirmation key over the transcript.
//   verify_pairing_proof(shared_key, transcript, role, proof) -> result<void>;
//       error "Pairing authentication failed" for a proof of another length or any difference;
//       the 32 bytes are compared without an early exit.
// Callers own the keys and proofs they receive and should wipe them (sodium_memzero) when done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "connectivity/spake2.hpp"
#include "platform/sha256.hpp"
#include "runtime/result.hpp"

namespace zelk::connectivity {

// Fixed for every desktop: both sides of a pairing must use the same texts.
inline constexpr std::string_view pairing_client_identity = "ZELK pairing client v1";   // 22 bytes
inline constexpr std::string_view pairing_server_identity = "ZELK pairing server v1";   // 22 bytes
inline constexpr std::string_view pairing_transcript_label = "ZELK pairing transcript";  // 23 bytes
inline constexpr std::string_view pairing_confirmation_label = "ZELK pairing confirmation:";  // 26 bytes
inline constexpr std::string_view pairing_client_role_text = "client";    // 6 bytes
inline constexpr std::string_view pairing_server_role_text = "server";    // 6 bytes
inline constexpr std::string_view pairing_session_role_text = "session";  // 7 bytes

inline constexpr std::size_t pairing_handshake_id_size = 32;
inline constexpr std::size_t pairing_fingerprint_size = platform::sha256_hex_size;
inline constexpr std::size_t pairing_message_max_size = 128;
inline constexpr std::size_t pairing_length_field_size = 4;
inline constexpr std::size_t pairing_key_size = 32;
inline constexpr std::size_t pairing_proof_size = 32;

inline constexpr std::string_view invalid_handshake_id_text = "Invalid handshake ID";
inline constexpr std::string_view invalid_fingerprint_text = "Invalid certificate fingerprint";
inline constexpr std::string_view invalid_exchange_message_text = "Invalid exchange message";
inline constexpr std::string_view pairing_authentication_failed_text = "Pairing authentication failed";

// Who makes a proof: the client at finish, the server in its answer, the client again to redeem
// the session.
enum class pairing_role { client, server, session };

std::string_view pairing_role_text(pairing_role role);

spake2_started start_pake(spake2_role role, std::string_view pairing_code);

result<std::vector<std::uint8_t>> finish_pake(spake2_state state, std::span<const std::uint8_t> peer_message);

result<std::vector<std::uint8_t>> build_pairing_transcript(std::string_view handshake_id,
                                                           std::span<const std::uint8_t> client_message,
                                                           std::span<const std::uint8_t> server_message,
                                                           std::string_view fingerprint);

std::vector<std::uint8_t> derive_confirmation_key(std::span<const std::uint8_t> shared_key,
                                                  std::span<const std::uint8_t> transcript, pairing_role role);

std::vector<std::uint8_t> compute_pairing_proof(std::span<const std::uint8_t> shared_key,
                                                std::span<const std::uint8_t> transcript, pairing_role role);

result<void> verify_pairing_proof(std::span<const std::uint8_t> shared_key, std::span<const std::uint8_t> transcript,
                                  pairing_role role, std::span<const std::uint8_t> proof);

}  // namespace zelk::connectivity
