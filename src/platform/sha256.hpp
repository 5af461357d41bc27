// SHA-256 of byte strings and of data fed piece by piece (files, upload streams).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of every includer

namespace zelk::platform {

inline constexpr std::size_t sha256_digest_size = 32;
inline constexpr std::size_t sha256_hex_size = 2 * sha256_digest_size;

using sha256_digest = std::array<unsigned char, sha256_digest_size>;

// Streaming digest: update() any number of times, then final_*() once; reset() starts over.
class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(sha256&& other) noexcept;
  sha256& operator=(sha256&& other) noexcept;
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);

  // Finishing leaves the object ready for a new digest, as after reset().
  sha256_digest final_bytes();
  std::string final_hex();

  void reset();

 private:
  evp_md_ctx_st* ctx_;
};

sha256_digest sha256_bytes(std::string_view bytes);

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of any byte string, two digits per byte.
std::string to_hex(std::string_view bytes);

}  // namespace zelk::platform
