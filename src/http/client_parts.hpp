// The pieces of the HTTPS client, one concern a file: the request's checks and address, the pinned
// connection, one exchange (the request written, the answer read), the idle pool and the error texts.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/tls_stream.hpp"
#include "runtime/task.hpp"

namespace zelk::http::client_parts {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using clock = std::chrono::steady_clock;

constexpr unsigned short default_https_port = 443;
constexpr std::size_t fingerprint_size = 32;

using fingerprint = std::array<unsigned char, fingerprint_size>;

// The request's checks and its address (client_url.cpp).

bool is_token(std::string_view s);
// A header value must not be able to end the header line and start another.
bool is_header_value(std::string_view s);

struct destination {
  std::string host;                          // without brackets
  std::optional<asio::ip::address> address;  // set for address literals
  unsigned short port = default_https_port;
  std::string host_header;
  std::string target;  // path and query
};

std::optional<destination> parse_url(std::string_view url);

// The pinned connection (client_connect.cpp).

std::optional<fingerprint> decode_fingerprint(std::string_view hex);
bool matches_pin(X509* cert, const std::optional<fingerprint>& pin);

// Only the end-entity certificate is pinned; chain, name and dates are deliberately not examined.
// OpenSSL still checks the handshake signature against the certificate's key once this accepts it.
struct pin_verifier {
  std::optional<fingerprint> pin;
  bool operator()(bool /*preverified: false for any self-signed certificate*/, ssl::verify_context& vc) const {
    X509_STORE_CTX* store = vc.native_handle();
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    return matches_pin(X509_STORE_CTX_get_current_cert(store), pin);
  }
};

runtime::task<bool> open_connection(tls_stream& stream, const destination& dest, bool pinned,
                                    const std::optional<fingerprint>& pin, std::chrono::milliseconds silence);

// One exchange: the request written under the stall watch (client_exchange.cpp), the answer read
// (client_read.cpp).

// How far a request got; the texts are chosen from this once the request has ended.
struct exchange_state {
  client_response res;
  bool answered = false;          // a complete status line and header arrived
  bool reusable = false;          // the answer was read whole and the server keeps the connection open
  std::optional<error> own_text;  // the body source's or sink's own failure
  bool peer_lost = false;         // the socket gave up on a peer that stopped answering
};

enum class outcome { complete, no_answer, body_failed, own_failure, stalled };
enum class sending { sent, transport_failed, source_short, own_failure };

// Remembers a socket failure that means the peer vanished, so the request ends with a text that says so: the
// kernel gave up on it (ETIMEDOUT), or on the way to it, when a neighbour that stopped answering was reported
// on the way (EHOSTUNREACH, ENETUNREACH).
void note_transport(exchange_state& state, const boost::system::error_code& ec);

runtime::task<outcome> read_response(tls_stream& stream, const client_request& req, head_check& check, body_sink& sink,
                                     exchange_state& state);
runtime::task<outcome> talk(tls_stream& stream, const destination& dest, client_request& req, head_check& check,
                            body_sink& sink, exchange_state& state, std::chrono::milliseconds stall_limit);

// The texts (client_texts.cpp).

std::string builder_error_text(std::string_view url);
result<client_response> finish(outcome how, exchange_state& state, std::string_view url,
                               std::chrono::milliseconds stall_limit);

// The idle pool (client_pool.cpp).

// One TLS connection, owned by the request using it or by the pool while idle.
struct connection {
  connection(const tls_stream::executor_type& ex, SSL_CTX* tls) : stream(ex, tls) {}
  tls_stream stream;
};

// Idle kept-alive connections by destination. Each is closed when it has been idle for the limit, before the
// server's own idle limit can close it under a request; a connection that shows any sign of life while idle
// (the server closed it, or sent something unasked) is dropped instead of reused.
class connection_pool : public std::enable_shared_from_this<connection_pool> {
 public:
  connection_pool(std::chrono::steady_clock::duration idle_limit, std::size_t per_destination)
      : idle_limit_(idle_limit), per_destination_(per_destination) {}

  std::unique_ptr<connection> take(const std::string& key);
  void put(const std::string& key, std::unique_ptr<connection> conn);
  std::size_t idle_count();

 private:
  struct idle_entry {
    std::uint64_t id = 0;
    std::unique_ptr<connection> conn;
    clock::time_point since;
    std::unique_ptr<asio::steady_timer> timer;
  };

  // An idle connection has nothing to read; readable means closed, reset or spoken to unasked.
  static bool quiet(connection& c);
  void expire(const std::string& key, std::uint64_t id);

  const std::chrono::steady_clock::duration idle_limit_;
  const std::size_t per_destination_;
  std::mutex lock_;
  std::map<std::string, std::deque<idle_entry>> idle_;
  std::uint64_t next_id_ = 0;
};

}  // namespace zelk::http::client_parts
