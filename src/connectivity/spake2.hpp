// SPAKE2 over the Ed25519 prime-order group with asymmetric roles A and B (RFC 9382 construction).
//
// API
//   spake2_start(role, password, identity_a, identity_b) -> spake2_started {state, message}
//       Draws a fresh secret scalar from the OS random source and answers this side's 33-byte
//       message: the role byte (0x41 for A, 0x42 for B), then the 32-byte element encoding.
//   spake2_finish(state, peer_message) -> result<32-byte key>
//       Consumes the state (it is wiped and cannot be finished again) and answers the shared key.
//       Fails with spake2_failure_text when the message is not 33 bytes, carries another role
//       byte than the other side's, or its element is not a valid point of the prime-order group
//       (the identity and every point with a small-order part included).
//   spake2_start_with_scalar(...) -> result<spake2_started>
//       The same start with the secret given as 64 bytes (reduced modulo the group order), for
//       reproducible test vectors; fails when the reduced scalar is zero. Never use it elsewhere.
//
// Construction (both roles must use exactly this):
//   w   = SHA-512(spake2_password_label || password) reduced modulo L
//   pA  = x*G + w*M,  pB = y*G + w*N   (M, N: the RFC 9382 edwards25519 constants)
//   K   = h*x*(pB - w*N) on side A,  h*y*(pA - w*M) on side B   (cofactor h = 8)
//   TT  = len(A)||A || len(B)||B || len(pA)||pA || len(pB)||pB || len(K)||K || len(w)||w
//         (each length 8 bytes little-endian, elements as their 32-byte encodings)
//   key = SHA-256(TT)
// The key binds both identities and both messages, so the sides agree exactly when their
// passwords (and identities) match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zelk::connectivity {

enum class spake2_role : std::uint8_t { a = 0x41, b = 0x42 };

inline constexpr std::size_t spake2_element_size = 32;
inline constexpr std::size_t spake2_message_size = 1 + spake2_element_size;
inline constexpr std::size_t spake2_key_size = 32;
inline constexpr std::size_t spake2_scalar_size = 32;
// Wide random input, so reduction modulo L leaves no measurable bias.
inline constexpr std::size_t spake2_seed_size = 64;

// Prefix of the password hash; fixed for every desktop, changing it breaks pairing between versions.
inline constexpr std::string_view spake2_password_label = "ZELK SPAKE2 password to scalar v1";

// The blinding elements of RFC 9382 for edwards25519, as their point encodings.
inline constexpr std::array<std::uint8_t, spake2_element_size> spake2_point_m = {
    0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2, 0xe8, 0x6b, 0xda, 0x85, 0xa3,
    0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf, 0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};
inline constexpr std::array<std::uint8_t, spake2_element_size> spake2_point_n = {
    0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c, 0x92, 0xaf, 0x50, 0x38, 0x65,
    0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69, 0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};

inline constexpr std::string_view spake2_failure_text = "PAKE exchange failed";

// One side's secret half of an exchange. Move-only; the secrets are wiped on destruction and
// when the exchange is finished.
class spake2_state {
 public:
  spake2_state() = default;
  ~spake2_state();
  spake2_state(spake2_state&& other) noexcept;
  spake2_state& operator=(spake2_state&& other) noexcept;
  spake2_state(const spake2_state&) = delete;
  spake2_state& operator=(const spake2_state&) = delete;

  // False once finished or moved from.
  bool usable() const { return usable_; }
  spake2_role role() const { return role_; }

 private:
  friend struct spake2_access;
  void wipe();

  bool usable_ = false;
  spake2_role role_ = spake2_role::a;
  std::array<std::uint8_t, spake2_scalar_size> password_scalar_{};
  std::array<std::uint8_t, spake2_scalar_size> secret_scalar_{};
  std::array<std::uint8_t, spake2_element_size> own_element_{};
  std::string identity_a_;
  std::string identity_b_;
};

struct spake2_started {
  spake2_state state;
  std::vector<std::uint8_t> message;  // spake2_message_size bytes
};

spake2_started spake2_start(spake2_role role, std::string_view password, std::string_view identity_a,
                            std::string_view identity_b);

result<spake2_started> spake2_start_with_scalar(spake2_role role, std::string_view password,
                                                std::string_view identity_a, std::string_view identity_b,
                                                std::span<const std::uint8_t, spake2_seed_size> seed);

result<std::vector<std::uint8_t>> spake2_finish(spake2_state state, std::span<const std::uint8_t> peer_message);

}  // namespace zelk::connectivity
