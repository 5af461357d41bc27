// SPAKE2 exchange: agreement, the documented construction, frozen vectors and refusal of bad elements.
#include "connectivity/spake2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sha256.hpp"

namespace {

using namespace zelk::connectivity;

using bytes = std::vector<std::uint8_t>;
using seed_array = std::array<std::uint8_t, spake2_seed_size>;

constexpr std::string_view id_a = "identity of side A....";
constexpr std::string_view id_b = "identity of side B....";

// Accepts any contiguous byte container, here both arrays and vectors. The view only borrows the
// data for the length of the call.
std::string hex(const auto& data) {
  return zelk::platform::to_hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Turns two digits at a time into a byte, so "edd3" gives 0xed, 0xd3. A single digit left at the
// end would be dropped, and stoi throws where a pair does not start with a hex digit.
bytes unhex(std::string_view text) {
  bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Gives a repeatable seed: (1, 3) starts 1, 4, 7. The cast wraps modulo 256, so with (7, 5) index
// 49 holds 252 and the next value in the sequence is 1.
seed_array seed_with(std::uint8_t first, std::uint8_t step) {
  seed_array s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + step * i);
  return s;
}

// Fixes the secret scalar through the seed so that messages and keys can be compared with known
// values. It uses EXPECT because ASSERT macros cannot be used in a function that returns a value.
spake2_started start_fixed(spake2_role role, std::string_view password, const seed_array& seed) {
  auto started = spake2_start_with_scalar(role, password, id_a, id_b, seed);
  EXPECT_TRUE(started.ok());
  return std::move(started).value();
}

TEST(Spake2, BlindingConstantsAreTheRfcPointsOfPrimeOrder) {
  // sodium_init returns 0 the first time and 1 when the library is already initialised, so both
  // count as success, whatever order the tests run in.
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(hex(spake2_point_m), "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf");
  EXPECT_EQ(hex(spake2_point_n), "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");
  // This check accepts only canonical encodings of points in the prime-order subgroup, which is a
  // stronger demand than lying on the curve.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake2_point_m.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake2_point_n.data()), 1);
}

TEST(Spake2, BothRolesAgreeOnTheKeyWithTheSamePassword) {
  auto a = spake2_start(spake2_role::a, "482913", id_a, id_b);
  auto b = spake2_start(spake2_role::b, "482913", id_a, id_b);
  ASSERT_EQ(a.message.size(), spake2_message_size);
  ASSERT_EQ(b.message.size(), spake2_message_size);
  // The first byte names the sender's role, 'A' or 'B', and the group element follows it. The
  // receiver uses it to refuse a message from its own role.
  EXPECT_EQ(a.message[0], 0x41);
  EXPECT_EQ(b.message[0], 0x42);

  // Each side finishes with the other's message. Only the state is moved out, so a.message can
  // still be read on the next line.
  auto key_a = spake2_finish(std::move(a.state), b.message);
  auto key_b = spake2_finish(std::move(b.state), a.message);
  ASSERT_TRUE(key_a.ok()) << key_a.error_text();
  ASSERT_TRUE(key_b.ok()) << key_b.error_text();
  EXPECT_EQ(key_a->size(), spake2_key_size);
  EXPECT_EQ(*key_a, *key_b);
}

TEST(Spake2, EveryStartDrawsANewSecret) {
  auto first = spake2_start(spake2_role::a, "482913", id_a, id_b);
  auto second = spake2_start(spake2_role::a, "482913", id_a, id_b);
  // All inputs are equal, so only a newly drawn scalar can make the two messages differ.
  EXPECT_NE(first.message, second.message);
}

// Both sides finish; only the keys show that something differed.
TEST(Spake2, AnyDifferenceInPasswordOrIdentitiesGivesDifferentKeys) {
  struct side_inputs {
    std::string_view label, password_b, id_a_b, id_b_b;
  };
  // Each row changes what side B believes while side A stays the same. The altered identities keep
  // the original length, so the difference must come from their content and not from a length
  // prefix.
  const side_inputs cases[] = {
      {"password", "482914", id_a, id_b},
      {"identity A", "482913", "identity of side A...!", id_b},
      {"identity B", "482913", id_a, "identity of side B...!"},
      {"identities swapped", "482913", id_b, id_a},
  };
  for (const auto& c : cases) {
    auto a = spake2_start(spake2_role::a, "482913", id_a, id_b);
    auto b = spake2_start(spake2_role::b, c.password_b, c.id_a_b, c.id_b_b);
    auto key_a = spake2_finish(std::move(a.state), b.message);
    auto key_b = spake2_finish(std::move(b.state), a.message);
    ASSERT_TRUE(key_a.ok()) << c.label;
    ASSERT_TRUE(key_b.ok()) << c.label;
    EXPECT_NE(*key_a, *key_b) << c.label;
  }
}

// Pins the construction written in spake2.hpp, computed here step by step from libsodium.
TEST(Spake2, FollowsTheDocumentedConstruction) {
  ASSERT_GE(sodium_init(), 0);
  const seed_array seed_a = seed_with(1, 3);
  const seed_array seed_b = seed_with(7, 5);
  const std::string password = "123456";
  auto a = start_fixed(spake2_role::a, password, seed_a);
  auto b = start_fixed(spake2_role::b, password, seed_b);

  // The password scalar w is SHA-512 over label and password, reduced modulo the group order. The
  // reduction takes 64 bytes and yields 32, and the seeds go through the same step to give x and
  // y.
  std::array<std::uint8_t, 64> wide{};
  const std::string labelled = std::string(spake2_password_label) + password;
  crypto_hash_sha512(wide.data(), reinterpret_cast<const unsigned char*>(labelled.data()), labelled.size());
  std::array<std::uint8_t, 32> w{}, x{}, y{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  crypto_core_ed25519_scalar_reduce(x.data(), seed_a.data());
  crypto_core_ed25519_scalar_reduce(y.data(), seed_b.data());

  std::array<std::uint8_t, 32> xg{}, wm{}, yg{}, wn{}, p_a{}, p_b{};
  // The noclamp variants use the scalar as it is. Clamping would change bits of the reduced
  // scalars, and the results would no longer match the algebra below.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(xg.data(), x.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(yg.data(), y.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wm.data(), w.data(), spake2_point_m.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), w.data(), spake2_point_n.data()), 0);
  // Blinding: side A sends x*G + w*M and side B sends y*G + w*N. The messages are compared from
  // their second byte on, past the role byte.
  ASSERT_EQ(crypto_core_ed25519_add(p_a.data(), xg.data(), wm.data()), 0);
  ASSERT_EQ(crypto_core_ed25519_add(p_b.data(), yg.data(), wn.data()), 0);
  EXPECT_EQ(bytes(a.message.begin() + 1, a.message.end()), bytes(p_a.begin(), p_a.end()));
  EXPECT_EQ(bytes(b.message.begin() + 1, b.message.end()), bytes(p_b.begin(), p_b.end()));

  // K = 8*x*y*G, the same from both sides.
  std::array<std::uint8_t, 32> eight{}, hx{}, k{};
  eight[0] = 8;
  // Computes 8*x modulo the group order first. Since y*G has exactly that order, multiplying it by
  // the reduced scalar still gives 8*x*y*G. The bare y*G is at hand here, so nothing has to be
  // unblinded.
  crypto_core_ed25519_scalar_mul(hx.data(), x.data(), eight.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k.data(), hx.data(), yg.data()), 0);

  std::string tt;
  // Writes each field behind its length as eight little-endian bytes; a 32-byte field starts with
  // 0x20 and seven zeros. Without the lengths, bytes could shift from one identity to the other
  // and give the same transcript.
  const auto put = [&tt](const void* data, std::size_t size) {
    std::uint64_t n = size;
    for (int i = 0; i < 8; ++i, n >>= 8) tt.push_back(static_cast<char>(n & 0xff));
    tt.append(static_cast<const char*>(data), size);
  };
  // The order is fixed as A before B, whichever side is computing. If each side put itself first,
  // the two hashes would differ.
  put(id_a.data(), id_a.size());
  put(id_b.data(), id_b.size());
  put(p_a.data(), 32);
  put(p_b.data(), 32);
  put(k.data(), 32);
  put(w.data(), 32);
  const auto expected = zelk::platform::sha256_bytes(tt);

  auto key_a = spake2_finish(std::move(a.state), b.message);
  auto key_b = spake2_finish(std::move(b.state), a.message);
  ASSERT_TRUE(key_a.ok());
  ASSERT_TRUE(key_b.ok());
  // The key is the plain SHA-256 of the transcript, with nothing derived after it.
  EXPECT_EQ(*key_a, bytes(expected.begin(), expected.end()));
  EXPECT_EQ(*key_b, *key_a);
}

// Frozen values: a change here breaks pairing with desktops running an earlier build.
TEST(Spake2, FixedScalarsGiveFrozenMessagesAndKey) {
  auto a = start_fixed(spake2_role::a, "123456", seed_with(1, 3));
  auto b = start_fixed(spake2_role::b, "123456", seed_with(7, 5));
  // These are 33 bytes each: the role byte 41 or 42, then the 32-byte element.
  EXPECT_EQ(hex(a.message), "413fb94d4f0e80f857ced68455632704e82c632fa23572951cbb87b7c46121954f");
  EXPECT_EQ(hex(b.message), "4293a21749b775556e9081b246d5a0f7367758ef00b4ad388c1d0b30595f9c36a3");
  auto key = spake2_finish(std::move(a.state), b.message);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(hex(*key), "201e5c87f66bcd6a4259e45c8d8a65b8f076bdb954706ca6f609eac75ccc00a6");
}

TEST(Spake2, ASeedReducingToZeroIsRefused) {
  // A zero scalar would make x*G the identity, so the message would be w*M alone and carry no
  // secret of its own.
  seed_array zero{};
  EXPECT_FALSE(spake2_start_with_scalar(spake2_role::a, "123456", id_a, id_b, zero).ok());
  // The group order L itself, little-endian, reduces to zero too.
  seed_array order{};
  // Only the first bytes of the seed are set here; those after them stay zero from the
  // initialiser, so the number is exactly L and its remainder is zero.
  const bytes l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::copy(l.begin(), l.end(), order.begin());
  EXPECT_FALSE(spake2_start_with_scalar(spake2_role::b, "123456", id_a, id_b, order).ok());
}

class Spake2Refusal : public ::testing::Test {
 protected:
  // The tests below also call libsodium directly, so it must be initialised before their bodies
  // run.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Finishes a fresh state of role A with a message from B's side carrying the given element.
  static zelk::result<bytes> finish_a_with(const bytes& message) {
    auto a = start_fixed(spake2_role::a, "123456", seed_with(1, 3));
    return spake2_finish(std::move(a.state), message);
  }

  static bytes from_b(const std::array<std::uint8_t, 32>& element) {
    // The braces make a vector with the single byte 0x42, the role byte of B; parentheses would
    // make 66 zero bytes.
    bytes m{0x42};
    m.insert(m.end(), element.begin(), element.end());
    return m;
  }

  static bytes good_b_message() { return start_fixed(spake2_role::b, "123456", seed_with(7, 5)).message; }
};

TEST_F(Spake2Refusal, MessagesOfTheWrongShapeOrRoleFail) {
  const bytes good = good_b_message();
  // The unaltered message must pass first, so that each refusal below is due to the one change
  // made to it.
  ASSERT_TRUE(finish_a_with(good).ok());

  bytes own_role = good;
  own_role[0] = 0x41;
  bytes no_role = good;
  no_role[0] = 0x00;
  const bytes short_by_one(good.begin(), good.end() - 1);
  bytes long_by_one = good;
  long_by_one.push_back(0);
  // The right 32 bytes of element, but without the role byte in front.
  const bytes bare_element(good.begin() + 1, good.end());

  for (const bytes& m : {own_role, no_role, short_by_one, long_by_one, bare_element, bytes{}}) {
    auto key = finish_a_with(m);
    ASSERT_FALSE(key.ok()) << hex(m);
    // Each kind of bad message gives the same text, so the error does not reveal which check
    // refused it.
    EXPECT_EQ(key.error_text(), "PAKE exchange failed");
  }

  // Role B refuses a message of its own role the same way.
  auto b = start_fixed(spake2_role::b, "123456", seed_with(7, 5));
  EXPECT_FALSE(spake2_finish(std::move(b.state), good).ok());
}

TEST_F(Spake2Refusal, ElementsOutsideThePrimeOrderGroupFail) {
  // An encoding is the y coordinate in little-endian order with the sign of x in the top bit. y =
  // 1 is the identity.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  std::array<std::uint8_t, 32> order_two{};
  // With p = 2^255 - 19, these bytes spell p - 1, that is y = -1, the point of order two.
  order_two.fill(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  std::array<std::uint8_t, 32> non_canonical{};
  // This spells 2^255 - 1, which is p + 18: a y that has not been reduced, so a second spelling of
  // y = 18.
  non_canonical.fill(0xff);
  non_canonical[31] = 0x7f;

  // A genuine element with a small-order part added: on the curve, but not in the prime-order group.
  const bytes good = good_b_message();
  std::array<std::uint8_t, 32> good_element{}, torsioned{};
  std::copy(good.begin() + 1, good.end(), good_element.begin());
  // The addition itself succeeds because both inputs lie on the curve; only a subgroup check can
  // tell the sum from a genuine element.
  ASSERT_EQ(crypto_core_ed25519_add(torsioned.data(), good_element.data(), order_two.data()), 0);

  // y = 2 does not lie on the curve.
  std::array<std::uint8_t, 32> off_curve{};
  off_curve[0] = 2;

  for (const auto& element : {identity, order_two, non_canonical, torsioned, off_curve}) {
    auto key = finish_a_with(from_b(element));
    ASSERT_FALSE(key.ok()) << hex(element);
    EXPECT_EQ(key.error_text(), "PAKE exchange failed");
  }
}

// An element of exactly w*N unblinds to the identity, which would make the key independent of the secret.
TEST_F(Spake2Refusal, AnElementThatUnblindsToTheIdentityFails) {
  std::array<std::uint8_t, 64> wide{};
  const std::string labelled = std::string(spake2_password_label) + "123456";
  crypto_hash_sha512(wide.data(), reinterpret_cast<const unsigned char*>(labelled.data()), labelled.size());
  std::array<std::uint8_t, 32> w{}, wn{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), w.data(), spake2_point_n.data()), 0);
  // w*N on its own is a valid prime-order element, so checking the received element is not enough.
  // The refusal has to come from what is left after w*N is subtracted, and that is the identity.
  ASSERT_EQ(crypto_core_ed25519_is_valid_point(wn.data()), 1);

  auto key = finish_a_with(from_b(wn));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error_text(), "PAKE exchange failed");
}

TEST_F(Spake2Refusal, AStateIsGoneOnceFinishedOrMoved) {
  auto a = start_fixed(spake2_role::a, "123456", seed_with(1, 3));
  ASSERT_TRUE(a.state.usable());
  spake2_state moved = std::move(a.state);
  EXPECT_FALSE(a.state.usable());
  EXPECT_TRUE(moved.usable());
  // Finishing a moved-from state must return an error and not compute a key from emptied secrets.
  auto from_moved = spake2_finish(std::move(a.state), good_b_message());
  ASSERT_FALSE(from_moved.ok());
  EXPECT_EQ(from_moved.error_text(), "PAKE exchange failed");
  EXPECT_TRUE(spake2_finish(std::move(moved), good_b_message()).ok());
  // Finishing also leaves the state unusable, so one scalar cannot serve two exchanges.
  EXPECT_FALSE(moved.usable());
}

}  // namespace
