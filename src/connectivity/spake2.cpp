// SPAKE2 arithmetic on libsodium's Ed25519 group operations; see spake2.hpp for the construction.
#include "connectivity/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "runtime/fatal.hpp"

namespace zelk::connectivity {

namespace {

// Runs one side of a password-authenticated key exchange. The start functions turn password and
// seed into two scalars and send their blinded sum as one message; finish checks the other side's
// message, takes the password part off and hashes the whole exchange into a key. What finish needs
// travels between the two calls in a move-only spake2_state, whose private fields are reached
// through spake2_access. Each entry point initialises libsodium before using it, and a state
// yields at most one key because finish consumes it.
constexpr std::uint8_t cofactor = 8;
constexpr std::size_t transcript_length_size = 8;

using scalar = std::array<std::uint8_t, spake2_scalar_size>;
using element = std::array<std::uint8_t, spake2_element_size>;

// Secret scratch values wipe themselves on every way out of a function.
template <std::size_t n>
struct wiped_bytes {
  // Starts as zeros; finish relies on this when it sets a single byte of a scalar.
  std::array<std::uint8_t, n> bytes{};
  wiped_bytes() = default;
  wiped_bytes(const wiped_bytes&) = delete;
  wiped_bytes& operator=(const wiped_bytes&) = delete;
  ~wiped_bytes() { sodium_memzero(bytes.data(), bytes.size()); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
};

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; the static only saves repeated calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) zelk::fatal("libsodium could not be initialised");
}

// Hashes the label and then the password as one continuous input, and reduces the 64-byte digest
// to a 32-byte scalar. Nothing random enters, so both sides reach the same scalar from the same
// password.
void password_to_scalar(std::string_view password, scalar& out) {
  wiped_bytes<crypto_hash_sha512_BYTES> wide;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(spake2_password_label.data()),
                            spake2_password_label.size());
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_hash_sha512_final(&st, wide.data());
  // The hash state has absorbed the password, so it is wiped like the digest.
  sodium_memzero(&st, sizeof st);
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
}

// The two selectors mirror each other: side A adds w*M, and side B, for which peer_blinding
// answers M, subtracts the same w*M. Swapping only one of them would leave the sides with
// different keys.
const element& own_blinding(spake2_role role) { return role == spake2_role::a ? spake2_point_m : spake2_point_n; }
const element& peer_blinding(spake2_role role) { return role == spake2_role::a ? spake2_point_n : spake2_point_m; }
spake2_role peer_role(spake2_role role) { return role == spake2_role::a ? spake2_role::b : spake2_role::a; }

// Feeds the size and then the bytes, so field boundaries count: without it, identities "ab" and
// "c" would hash like "a" and "bc". A size of 300 is written as 0x2c, 0x01 and six zero bytes,
// whatever the machine's byte order.
void append_with_length(crypto_hash_sha256_state& st, const void* data, std::size_t size) {
  std::array<unsigned char, transcript_length_size> length{};
  std::uint64_t n = size;
  for (auto& b : length) {
    b = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  crypto_hash_sha256_update(&st, length.data(), length.size());
  crypto_hash_sha256_update(&st, static_cast<const unsigned char*>(data), size);
}

}  // namespace

// Grants the free functions of this file access to the state's fields.
struct spake2_access {
  static spake2_state& init(spake2_state& s, spake2_role role, std::string_view identity_a,
                            std::string_view identity_b) {
    s.role_ = role;
    s.identity_a_.assign(identity_a);
    s.identity_b_.assign(identity_b);
    return s;
  }
  static scalar& password_scalar(spake2_state& s) { return s.password_scalar_; }
  static scalar& secret_scalar(spake2_state& s) { return s.secret_scalar_; }
  static element& own_element(spake2_state& s) { return s.own_element_; }
  static const std::string& identity_a(const spake2_state& s) { return s.identity_a_; }
  static const std::string& identity_b(const spake2_state& s) { return s.identity_b_; }
  static void set_usable(spake2_state& s) { s.usable_ = true; }
  static void wipe(spake2_state& s) { s.wipe(); }
};

spake2_state::~spake2_state() { wipe(); }

// Moving an array copies it, so the source still holds both scalars until it is wiped; the wipe
// also makes it unusable, leaving one state that can finish.
spake2_state::spake2_state(spake2_state&& other) noexcept
    : usable_(other.usable_),
      role_(other.role_),
      password_scalar_(other.password_scalar_),
      secret_scalar_(other.secret_scalar_),
      own_element_(other.own_element_),
      identity_a_(std::move(other.identity_a_)),
      identity_b_(std::move(other.identity_b_)) {
  other.wipe();
}

spake2_state& spake2_state::operator=(spake2_state&& other) noexcept {
  // Without this test, a self-assignment would wipe the secrets before copying them.
  if (this != &other) {
    wipe();
    usable_ = other.usable_;
    role_ = other.role_;
    password_scalar_ = other.password_scalar_;
    secret_scalar_ = other.secret_scalar_;
    own_element_ = other.own_element_;
    identity_a_ = std::move(other.identity_a_);
    identity_b_ = std::move(other.identity_b_);
    other.wipe();
  }
  return *this;
}

// Clears only the two scalars and the usable flag. The element stays because it was sent openly in
// the message.
void spake2_state::wipe() {
  sodium_memzero(password_scalar_.data(), password_scalar_.size());
  sodium_memzero(secret_scalar_.data(), secret_scalar_.size());
  usable_ = false;
}

result<spake2_started> spake2_start_with_scalar(spake2_role role, std::string_view password,
                                                std::string_view identity_a, std::string_view identity_b,
                                                std::span<const std::uint8_t, spake2_seed_size> seed) {
  ensure_sodium();
  spake2_started out;
  // The references below point into out.state, so each result is written directly into the state
  // that is returned.
  spake2_state& st = spake2_access::init(out.state, role, identity_a, identity_b);
  scalar& x = spake2_access::secret_scalar(st);
  scalar& w = spake2_access::password_scalar(st);
  element& own = spake2_access::own_element(st);

  wiped_bytes<spake2_seed_size> wide;
  std::copy(seed.begin(), seed.end(), wide.bytes.begin());
  crypto_core_ed25519_scalar_reduce(x.data(), wide.data());
  element x_g{};
  // Fails only for a zero scalar, whose element would reveal w*M directly.
  if (crypto_scalarmult_ed25519_base_noclamp(x_g.data(), x.data()) != 0) {
    return zelk::fail("invalid secret scalar");
  }

  password_to_scalar(password, w);
  element w_blind{};
  // A zero password scalar (probability 2^-252) leaves nothing to blind with; no input can aim for it.
  if (crypto_scalarmult_ed25519_noclamp(w_blind.data(), w.data(), own_blinding(role).data()) != 0) {
    zelk::fatal("SPAKE2 password scalar is zero");
  }
  // The message carries x*G + w*M, so the peer needs w to recover x*G.
  if (crypto_core_ed25519_add(own.data(), x_g.data(), w_blind.data()) != 0) {
    zelk::fatal("SPAKE2 element addition failed");
  }

  out.message.reserve(spake2_message_size);
  out.message.push_back(static_cast<std::uint8_t>(role));
  out.message.insert(out.message.end(), own.begin(), own.end());
  // Set last, so a usable state has both scalars, its element and its identities filled in.
  spake2_access::set_usable(st);
  return out;
}

spake2_started spake2_start(spake2_role role, std::string_view password, std::string_view identity_a,
                            std::string_view identity_b) {
  ensure_sodium();
  for (;;) {
    wiped_bytes<spake2_seed_size> seed;
    randombytes_buf(seed.data(), seed.bytes.size());
    // The seed belongs to one turn of the loop and is wiped before the next draw.
    auto started = spake2_start_with_scalar(role, password, identity_a, identity_b, seed.bytes);
    if (started) return std::move(started).value();
    // Only a seed reducing to zero fails; drawing again is the whole remedy.
  }
}

// Takes the state by value, so the secrets are wiped on the early returns too, by the parameter's
// destructor.
result<std::vector<std::uint8_t>> spake2_finish(spake2_state state, std::span<const std::uint8_t> peer_message) {
  ensure_sodium();
  // Each refusal gives the same text, so the caller cannot tell which check failed.
  const auto failure = [] { return zelk::fail(std::string(spake2_failure_text)); };
  if (!state.usable()) return failure();
  const spake2_role role = state.role();
  if (peer_message.size() != spake2_message_size) return failure();
  // Side A accepts only 0x42 and side B only 0x41, so a side's own message sent back to it is
  // refused.
  if (peer_message[0] != static_cast<std::uint8_t>(peer_role(role))) return failure();

  element peer{};
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  // Refuses non-canonical encodings, points off the curve, small-order points (the identity among
  // them) and points outside the prime-order subgroup.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return failure();

  const scalar& w = spake2_access::password_scalar(state);
  const scalar& x = spake2_access::secret_scalar(state);

  element w_blind{};
  if (crypto_scalarmult_ed25519_noclamp(w_blind.data(), w.data(), peer_blinding(role).data()) != 0) {
    return failure();
  }
  element unblinded{};
  if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), w_blind.data()) != 0) return failure();

  wiped_bytes<spake2_scalar_size> h{};
  // Scalars are little-endian and the other bytes are zero, so this is the number 8.
  h.bytes[0] = cofactor;
  wiped_bytes<spake2_scalar_size> hx;
  // The product is taken modulo the group order: x = 3 gives 24. Both sides multiply by the same
  // 8, so they still meet at the same point.
  crypto_core_ed25519_scalar_mul(hx.data(), x.data(), h.data());
  wiped_bytes<spake2_element_size> k;
  // Fails when the peer's element was exactly w*blinding, which would give the identity.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), hx.data(), unblinded.data()) != 0) return failure();

  const element& own = spake2_access::own_element(state);
  // Puts A's element first on either side; hashing own before peer would give the two sides
  // different keys.
  const element& p_a = role == spake2_role::a ? own : peer;
  const element& p_b = role == spake2_role::a ? peer : own;
  const std::string& id_a = spake2_access::identity_a(state);
  const std::string& id_b = spake2_access::identity_b(state);

  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  append_with_length(st, id_a.data(), id_a.size());
  append_with_length(st, id_b.data(), id_b.size());
  append_with_length(st, p_a.data(), p_a.size());
  append_with_length(st, p_b.data(), p_b.size());
  append_with_length(st, k.data(), k.bytes.size());
  append_with_length(st, w.data(), w.size());
  std::vector<std::uint8_t> key(spake2_key_size);
  crypto_hash_sha256_final(&st, key.data());
  sodium_memzero(&st, sizeof st);
  // Must follow the last append, because w refers into the state.
  spake2_access::wipe(state);
  return key;
}

}  // namespace zelk::connectivity
