// The service's TLS context: TLS 1.2 and 1.3 with forward secrecy, its identity, and http/1.1 alone by ALPN.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/alpn.hpp"
#include "http/server_parts.hpp"

namespace zelk::http::server_parts {

namespace {

// TLS 1.2 only with forward secrecy and an AEAD; TLS 1.3 keeps its own (AEAD-only) defaults.
constexpr const char* tls12_cipher_list =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls_groups = "X25519:P-256:P-384";

// Takes the oldest error in this thread's OpenSSL queue and drops the rest, so a later failure
// cannot be reported with leftovers of this one; the fallback serves when nothing was queued.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// OpenSSL calls this only when the client sends ALPN, so a client without it still connects. An
// offer of h2 and http/1.1 settles on http/1.1; h2 alone ends the handshake.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                  void*) {
  unsigned char* chosen = nullptr;
  // With no overlap the call still points chosen at a protocol, so only its return value tells a
  // match.
  if (SSL_select_next_proto(&chosen, outlen, alpn_http11, alpn_http11_size, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // only http/1.1 is spoken here
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

result<std::shared_ptr<ssl::context>> make_tls_context(const tls_identity& id) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  // Errors queued earlier on this thread would otherwise be reported as the cause of a failure
  // below.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(c, tls12_cipher_list) != 1 || SSL_CTX_set1_groups_list(c, tls_groups) != 1)
    return fail(openssl_error_text("the cipher suites were refused"));
  // d2i_X509 advances the pointer it is given, hence a separate cursor.
  const auto* cp = reinterpret_cast<const unsigned char*>(id.cert_der.data());
  X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(id.cert_der.size()));
  if (!cert) return fail(openssl_error_text("invalid certificate"));
  const auto* kp = reinterpret_cast<const unsigned char*>(id.key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(id.key_der.size()));
  if (!key) {
    X509_free(cert);
    return fail(openssl_error_text("invalid private key"));
  }
  // The context takes its own references to both objects, so the frees below drop only this
  // function's, whether or not the checks passed.
  bool ok = SSL_CTX_use_certificate(c, cert) == 1 && SSL_CTX_use_PrivateKey(c, key) == 1 &&
            SSL_CTX_check_private_key(c) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return fail(openssl_error_text("the private key does not match the certificate"));
  SSL_CTX_set_alpn_select_cb(c, select_http11, nullptr);
  return ctx;
}

}  // namespace zelk::http::server_parts
