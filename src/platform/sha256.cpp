// SHA-256 through OpenSSL's EVP digest interface.
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <utility>

#include "runtime/fatal.hpp"
#include "runtime/hex.hpp"

namespace zelk::platform {

namespace {

// The digest calls fail only when memory or the default provider is missing: nothing to recover.
void start(EVP_MD_CTX* ctx) {
  // Initialising a context that is already in use drops whatever it had absorbed, which is why
  // final_bytes() and reset() can call this on the same context.
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) fatal("SHA-256 digest could not be started");
}

}  // namespace

sha256::sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fatal("SHA-256 digest could not be allocated");
  start(ctx_);
}

// A moved-from object holds null, which EVP_MD_CTX_free accepts.
sha256::~sha256() { EVP_MD_CTX_free(ctx_); }

// The source is left without a context: it may be destroyed or assigned to, but update(),
// final_*() and reset() on it end the process.
sha256::sha256(sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

sha256& sha256::operator=(sha256&& other) noexcept {
  // On self-assignment the free below would release the very context that is to be kept.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void sha256::update(const void* data, std::size_t size) {
  if (ctx_ == nullptr) fatal("SHA-256 digest used after move");
  // An empty view may carry a null pointer, so it never reaches OpenSSL; the digest is unchanged
  // by it. The moved-from check comes first and applies to empty input too.
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx_, data, size) != 1) fatal("SHA-256 digest update failed");
}

sha256_digest sha256::final_bytes() {
  if (ctx_ == nullptr) fatal("SHA-256 digest used after move");
  sha256_digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) fatal("SHA-256 digest final failed");
  // A finalised context takes no more data until it is initialised again; doing it here lets the
  // next update() begin a new digest.
  start(ctx_);
  return out;
}

std::string sha256::final_hex() {
  const sha256_digest d = final_bytes();
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

void sha256::reset() {
  if (ctx_ == nullptr) fatal("SHA-256 digest used after move");
  start(ctx_);
}

sha256_digest sha256_bytes(std::string_view bytes) {
  sha256 h;
  h.update(bytes);
  return h.final_bytes();
}

std::string sha256_hex(std::string_view bytes) {
  sha256 h;
  h.update(bytes);
  return h.final_hex();
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The cast keeps a byte such as 0xFF at 255 where plain char is signed and would make it -1.
  for (const char c : bytes) append_hex_byte(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace zelk::platform
