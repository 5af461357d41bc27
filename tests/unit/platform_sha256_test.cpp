// SHA-256 helpers: known digests, streamed pieces equal the one-shot digest, finishing restarts.
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zelk::platform::sha256;
using zelk::platform::sha256_hex;

constexpr const char* empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), empty_digest);
  EXPECT_EQ(sha256_hex("abc"), abc_digest);
  // A million bytes run through many 64-byte blocks, so this reaches the repeated block step and
  // the length count that the two short inputs barely touch.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, StreamedPiecesMatchOneShot) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  sha256 h;
  for (std::size_t at = 0; at < data.size();) {
    // Piece sizes follow the offset: 1 byte at 0, 2 at 1, 4 at 3, 8 at 7, and so on. Pieces
    // therefore begin and end inside 64-byte blocks, and the minimum trims the last one to what is
    // left.
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + at % 4099);
    h.update(data.data() + at, n);
    at += n;
  }
  EXPECT_EQ(h.final_hex(), sha256_hex(data));
}

TEST(Sha256, FinishingAndResetStartANewDigest) {
  sha256 h;
  h.update("abc");
  EXPECT_EQ(h.final_hex(), abc_digest);
  EXPECT_EQ(h.final_hex(), empty_digest);
  h.update("junk");
  h.reset();
  h.update("abc");
  // The move happens with input already taken in, so the half-fed state has to travel with the
  // object.
  sha256 moved = std::move(h);
  EXPECT_EQ(moved.final_hex(), abc_digest);
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByte) {
  // The explicit length keeps the leading zero byte, where a plain C string would end.
  EXPECT_EQ(zelk::platform::to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
