// The client's connection: TCP to the destination, its liveness watch, the TLS handshake and the pin.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/client_parts.hpp"
#include "http/peer_liveness.hpp"
#include "runtime/hex.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http::client_parts {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using runtime::use_tuple;

std::optional<fingerprint> decode_fingerprint(std::string_view hex) {
  if (hex.size() != 2 * fingerprint_size) return std::nullopt;
  fingerprint out{};
  for (std::size_t i = 0; i < fingerprint_size; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

bool matches_pin(X509* cert, const std::optional<fingerprint>& pin) {
  if (!cert || !pin) return false;
  fingerprint got{};
  unsigned len = 0;
  if (X509_digest(cert, EVP_sha256(), got.data(), &len) != 1 || len != fingerprint_size) return false;
  return CRYPTO_memcmp(got.data(), pin->data(), fingerprint_size) == 0;
}

runtime::task<bool> open_connection(tls_stream& stream, const destination& dest, bool pinned,
                                    const std::optional<fingerprint>& pin, std::chrono::milliseconds silence) {
  auto ex = co_await asio::this_coro::executor;
  auto& socket = beast::get_lowest_layer(stream);
  if (dest.address) {
    auto [ec] = co_await socket.async_connect(tcp::endpoint(*dest.address, dest.port), use_tuple);
    if (ec) co_return false;
  } else {
    tcp::resolver resolver(ex);
    auto [rec, found] = co_await resolver.async_resolve(dest.host, std::to_string(dest.port), use_tuple);
    if (rec) co_return false;
    auto [ec, ep] = co_await socket.async_connect(found, use_tuple);
    if (ec) co_return false;
    // A server name is only sent for names: address literals are not allowed in it.
    if (SSL_set_tlsext_host_name(stream.native_handle(), dest.host.c_str()) != 1) co_return false;
  }
  // Without this a request to a vanished peer waits for the kernel's retransmissions (a quarter of an hour),
  // or for ever while it waits for an answer with nothing unacknowledged.
  watch_peer_liveness(socket.socket().native_handle(), silence);
  auto hec = co_await stream.handshake(tls_stream::role::client);
  if (hec) co_return false;
  // The verifier already refused any other certificate; this keeps the pin independent of how it is called.
  if (pinned && !matches_pin(SSL_get0_peer_certificate(stream.native_handle()), pin)) co_return false;
  co_return true;
}

}  // namespace zelk::http::client_parts
