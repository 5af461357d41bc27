// Test support: an in-memory self-signed P-256 identity, and a blocking TLS client on a plain socket that
// speaks raw bytes, so tests can send what no well-behaved client would (half headers, stalled bodies).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/server.hpp"

namespace zelk::test_support {

// A fresh self-signed ECDSA P-256 certificate and its PKCS#8 key, both DER.
inline http::tls_identity make_test_identity() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  constexpr long day = 24 * 3600;
  X509_gmtime_adj(X509_getm_notBefore(x), -day);
  X509_gmtime_adj(X509_getm_notAfter(x), 365 * day);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key.get(), EVP_sha256());
  http::tls_identity id;
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  id.cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  der = nullptr;
  len = i2d_PrivateKey(key.get(), &der);  // PKCS#8 for EC keys in OpenSSL 3
  id.key_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return id;
}

struct tls_client_options {
  std::string bind_address;  // a loopback source address such as "127.0.0.2"; empty: any
  int max_version = TLS1_3_VERSION;
  std::string tls12_ciphers;  // empty: the library's defaults
  int receive_buffer = 0;     // SO_RCVBUF when set
  std::chrono::milliseconds read_timeout{5000};
  SSL_CTX* shared_context = nullptr;  // many connections at once need not each make their own
};

class tls_test_client {
 public:
  tls_test_client() = default;
  tls_test_client(const tls_test_client&) = delete;
  tls_test_client& operator=(const tls_test_client&) = delete;
  tls_test_client(tls_test_client&& o) noexcept : ctx_(o.ctx_), ssl_(o.ssl_), fd_(o.fd_) {
    o.ctx_ = nullptr;
    o.ssl_ = nullptr;
    o.fd_ = -1;
  }
  ~tls_test_client() { close(); }

  // TCP connect only; false when the socket cannot be made or connected.
  bool connect_tcp(unsigned short port, const tls_client_options& o = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (o.receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof o.receive_buffer);
    timeval tv{};
    tv.tv_sec = o.read_timeout.count() / 1000;
    tv.tv_usec = (o.read_timeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!o.bind_address.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, o.bind_address.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }

  // TCP and TLS; false when either fails.
  bool connect(unsigned short port, const tls_client_options& o = {}) {
    if (!connect_tcp(port, o)) return false;
    if (o.shared_context) {
      ssl_ = SSL_new(o.shared_context);
    } else {
      ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_max_proto_version(ctx_, o.max_version);
      if (!o.tls12_ciphers.empty() && SSL_CTX_set_cipher_list(ctx_, o.tls12_ciphers.c_str()) != 1) return false;
      ssl_ = SSL_new(ctx_);
    }
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Asks the server to update its keys too; sent with the next write.
  bool request_key_update() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }

  // Reads until the connection ends or the read times out; `ended` tells which.
  std::string read_all(bool* ended = nullptr) {
    std::string out;
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (ended)
        *ended = err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SSL || (err == SSL_ERROR_SYSCALL && errno != EAGAIN);
      return out;
    }
  }

  // One answer: the header and then Content-Length bytes (none for a HEAD request or a 1xx/204/304).
  std::optional<std::string> read_response(bool head = false) {
    while (pending_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return std::nullopt;
    auto end = pending_.find("\r\n\r\n") + 4;
    std::string header = pending_.substr(0, end);
    std::size_t length = 0;
    auto at = lower(header).find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::stoull(header.substr(at + 17));
    unsigned status = static_cast<unsigned>(std::stoul(header.substr(9, 3)));
    if (head || status < 200 || status == 204 || status == 304) length = 0;
    while (pending_.size() < end + length)
      if (!fill()) return std::nullopt;
    std::string whole = pending_.substr(0, end + length);
    pending_.erase(0, end + length);
    return whole;
  }

  // True when the server has closed the connection (or reset it) within the client's read timeout.
  bool closed_by_server() {
    char c;
    for (;;) {
      int n = SSL_read(ssl_, &c, 1);
      if (n > 0) continue;
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return true;
      if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) return errno != EAGAIN && errno != EWOULDBLOCK;
      return false;
    }
  }

  // Without TLS: true when the server closes the TCP connection within the read timeout.
  bool tcp_closed_by_server() {
    char c;
    for (;;) {
      auto n = ::recv(fd_, &c, 1, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      return errno == ECONNRESET;
    }
  }

  SSL* native() const { return ssl_; }
  int fd() const { return fd_; }

  void close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

 private:
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool fill() {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace zelk::test_support
