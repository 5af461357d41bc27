// HTTPS client towards other desktops: TLS 1.3, pinned or accept-any, with a small pool of kept-alive
// connections per client.
#include "http/client.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <variant>

#include "http/peer_liveness.hpp"
#include "http/alpn.hpp"
#include "http/status.hpp"
#include "http/tls_stream.hpp"
#include "runtime/ascii.hpp"
#include "runtime/hex.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using runtime::use_tuple;

namespace {

// Whole answers kept in memory by send(); larger ones are refused rather than exhausting memory.
constexpr std::size_t response_body_limit = 64 * 1024 * 1024;
constexpr std::size_t response_header_limit = 64 * 1024;
// A streamed request body is asked of its source in pieces of this size, each leaving in one TLS write.
constexpr std::size_t upload_piece = tls_write_batch;
// A streamed answer's body of announced length is handed to its sink in pieces of up to this size; other
// bodies are read in pieces of parsed_piece.
constexpr std::size_t download_piece = tls_write_batch;
constexpr std::size_t parsed_piece = 256 * 1024;
// Beast reads at most the buffer's free space (512 bytes at least): room for whole TLS records keeps a long
// answer body from being read in 512-byte steps.
constexpr std::size_t response_read_buffer = 64 * 1024;
constexpr unsigned short default_https_port = 443;
constexpr std::size_t fingerprint_size = 32;
// Durations beyond this are treated as no limit at all, so adding them to now cannot overflow.
constexpr auto longest_deadline = std::chrono::hours(24 * 365 * 100);

using fingerprint = std::array<unsigned char, fingerprint_size>;

std::string builder_error_text(std::string_view url) { return "builder error for url (" + std::string(url) + ")"; }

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

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// A header value must not be able to end the header line and start another.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Visible ASCII only: a space or a control character would split the request line.
bool is_target_char(char c) { return c > 0x20 && c < 0x7f; }

struct destination {
  std::string host;                          // without brackets
  std::optional<asio::ip::address> address;  // set for address literals
  unsigned short port = default_https_port;
  std::string host_header;
  std::string target;  // path and query
};

std::optional<destination> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || !beast::iequals(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  destination d;
  std::string_view port_text;
  bool has_port = false;
  boost::system::error_code ec;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    d.host = std::string(authority.substr(1, close - 1));
    auto v6 = asio::ip::make_address_v6(d.host, ec);
    if (ec || d.host.find('%') != std::string::npos) return std::nullopt;
    d.address = v6;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    d.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (d.host.empty() || !std::all_of(d.host.begin(), d.host.end(), is_host_char)) return std::nullopt;
    auto v4 = asio::ip::make_address_v4(d.host, ec);
    if (!ec) {
      d.address = v4;
    } else if (std::all_of(d.host.begin(), d.host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
      return std::nullopt;  // looks like an address but is not a valid one
    }
  }
  if (has_port && !port_text.empty()) {
    constexpr std::size_t max_port_digits = 5;
    constexpr unsigned max_port = 65535;
    if (port_text.size() > max_port_digits) return std::nullopt;
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > max_port) return std::nullopt;
    d.port = static_cast<unsigned short>(value);
  }

  std::string_view target = tail.substr(0, tail.find('#'));
  if (target.empty() || target.front() == '?') d.target = "/";
  d.target += target;
  if (!std::all_of(d.target.begin(), d.target.end(), is_target_char)) return std::nullopt;

  d.host_header = d.address && d.address->is_v6() ? "[" + d.host + "]" : d.host;
  if (d.port != default_https_port) d.host_header += ":" + std::to_string(d.port);
  return d;
}

bool method_carries_body(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

std::optional<clock::time_point> deadline_after(clock::time_point start,
                                                std::optional<clock::duration> limit) {
  if (!limit || *limit > longest_deadline) return std::nullopt;
  return start + std::max(*limit, clock::duration::zero());
}

// Runs the work until it ends or the deadline passes; at the deadline the work is cancelled and awaited.
template <class T>
runtime::task<std::optional<T>> within(clock::time_point deadline, runtime::task<T> work) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}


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
void note_transport(exchange_state& state, const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out || ec == asio::error::host_unreachable || ec == asio::error::network_unreachable)
    state.peer_lost = true;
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

runtime::task<sending> write_request(tls_stream& stream, const destination& dest, client_request& req,
                                     exchange_state& state) {
  bhttp::request<bhttp::empty_body> head;
  head.version(11);
  head.method_string(req.method);
  head.target(dest.target);
  head.set(bhttp::field::host, dest.host_header);
  for (const auto& [name, value] : req.headers) head.insert(name, value);
  if (!req.content_type.empty()) head.set(bhttp::field::content_type, req.content_type);
  const bool streamed = static_cast<bool>(req.stream);
  const std::uint64_t length = streamed ? req.stream_length : req.body.size();
  if (streamed || length > 0 || method_carries_body(req.method)) head.content_length(length);
  head.keep_alive(true);

  bhttp::request_serializer<bhttp::empty_body> serializer{head};
  auto [hec, hn] = co_await bhttp::async_write(stream, serializer, use_tuple);
  note_transport(state, hec);
  if (hec) co_return sending::transport_failed;
  if (!streamed) {
    if (length == 0) co_return sending::sent;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(req.body), whole_transfer{}, use_tuple);
    note_transport(state, ec);
    co_return ec ? sending::transport_failed : sending::sent;
  }
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(upload_piece, length)));
  std::uint64_t left = length;
  while (left > 0) {
    // Never more than the declared length is asked for, so a source that grew sends only its first bytes.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    auto got = co_await req.stream(std::span<char>(piece.data(), want));
    if (!got) {
      state.own_text = got.take_error();
      co_return sending::own_failure;
    }
    // A source that ends early leaves the declared length unmet: the request cannot be completed.
    if (*got == 0 || *got > want) co_return sending::source_short;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece.data(), *got), whole_transfer{}, use_tuple);
    note_transport(state, ec);
    if (ec) co_return sending::transport_failed;
    left -= *got;
  }
  co_return sending::sent;
}

// Fills the buffer with the body bytes that can be read without waiting (the TLS layer's and the socket's);
// a would-block or any failure stops it and is left for the asynchronous read to meet again. Every
// asynchronous completion costs a thread hand-off, and a body arrives as one 16 KiB record at a time.
std::size_t read_ready(tls_stream& stream, beast::flat_buffer& buffer, bhttp::response_parser<bhttp::buffer_body>& parser,
                       std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size() && !parser.is_done()) {
    auto& body = parser.get().body();
    body.data = out.data() + filled;
    body.size = out.size() - filled;
    beast::error_code ec;
    bhttp::read_some(stream, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = out.size() - filled - parser.get().body().size;
    filled += got;
    if (ec || got == 0) break;
  }
  return filled;
}

// The body's bytes already read with the header, then what TLS and the socket hold, never past the body's end
// and never waiting; a failure is left for the asynchronous read to meet again.
std::size_t read_direct_ready(tls_stream& stream, beast::flat_buffer& buffer, std::span<char> out) {
  std::size_t filled = std::min(out.size(), buffer.size());
  if (filled > 0) {
    asio::buffer_copy(asio::buffer(out.data(), filled), buffer.data());
    buffer.consume(filled);
  }
  while (filled < out.size()) {
    boost::system::error_code ec;
    std::size_t got = stream.read_some(asio::buffer(out.data() + filled, out.size() - filled), ec);
    filled += got;
    if (ec || got == 0) break;
  }
  return filled;
}

// A body of announced length for the sink, read from the TLS stream straight into the piece handed to it,
// past the parser (which would copy every byte once more).
runtime::task<outcome> read_body_direct(tls_stream& stream, beast::flat_buffer& buffer, std::uint64_t length,
                                        std::vector<char>& piece, body_sink& sink, exchange_state& state) {
  std::uint64_t left = length;
  while (left > 0) {
    auto room = std::span<char>(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left)));
    std::size_t got = read_direct_ready(stream, buffer, room);
    if (got == 0) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
      note_transport(state, ec);
      if (ec) co_return outcome::body_failed;
      got = n;
      // Whatever came with it is taken too, so pieces stay large while data flows.
      if (got < room.size()) got += read_direct_ready(stream, buffer, room.subspan(got));
    }
    left -= got;
    auto taken = co_await sink(std::span<const char>(piece.data(), got));
    if (!taken) {
      state.own_text = taken.take_error();
      co_return outcome::own_failure;
    }
  }
  co_return outcome::complete;
}

runtime::task<outcome> read_response(tls_stream& stream, const client_request& req, head_check& check, body_sink& sink,
                                     exchange_state& state) {
  beast::flat_buffer buffer;
  buffer.reserve(response_read_buffer);
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(response_header_limit);
    parser->body_limit(boost::none);  // bounded below, and only where the body is kept
    if (req.method == "HEAD") parser->skip(true);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, use_tuple);
    note_transport(state, ec);
    if (ec) co_return outcome::no_answer;
    unsigned status = parser->get().result_int();
    // Interim answers precede the real one; an upgrade is never asked for, so 101 ends the exchange.
    if (!http::status::is_informational(status) || status == http::status::switching_protocols) break;
  }
  auto& msg = parser->get();
  state.res.status = msg.result_int();
  for (const auto& field : msg) {
    state.res.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
  }
  state.answered = true;
  if (check) {
    auto passed = co_await check(state.res);
    if (!passed) {
      state.own_text = passed.take_error();
      co_return outcome::own_failure;
    }
  }

  const std::size_t kept_limit = req.body_limit.value_or(response_body_limit);
  const bool to_sink = sink && http::status::is_success(state.res.status);
  // From here reads that would wait answer at once, so what has arrived is taken synchronously.
  boost::system::error_code nb_ec;
  beast::get_lowest_layer(stream).socket().non_blocking(true, nb_ec);
  const auto length = parser->content_length();
  if (to_sink && length && !parser->is_done()) {
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(download_piece, *length)));
    auto read = co_await read_body_direct(stream, buffer, *length, piece, sink, state);
    if (read != outcome::complete) co_return read;
    // Bytes beyond the answer would belong to nothing we asked: such a connection is not used again.
    state.reusable = msg.keep_alive() && buffer.size() == 0;
    co_return outcome::complete;
  }
  // A small answer needs no large piece.
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(parsed_piece, length.value_or(parsed_piece))));
  while (!parser->is_done()) {
    std::size_t got = read_ready(stream, buffer, *parser, std::span<char>(piece));
    if (got == 0 && !parser->is_done()) {
      msg.body().data = piece.data();
      msg.body().size = piece.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, *parser, use_tuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      note_transport(state, ec);
      if (ec) co_return outcome::body_failed;
      got = piece.size() - msg.body().size;
      // Whatever came with it is taken too, so pieces stay large while data flows.
      if (got < piece.size()) got += read_ready(stream, buffer, *parser, std::span<char>(piece).subspan(got));
    }
    if (got == 0) continue;
    if (to_sink) {
      auto taken = co_await sink(std::span<const char>(piece.data(), got));
      if (!taken) {
        state.own_text = taken.take_error();
        co_return outcome::own_failure;
      }
    } else {
      if (state.res.body.size() + got > kept_limit) co_return outcome::body_failed;
      state.res.body.append(piece.data(), got);
    }
  }
  // Bytes beyond the answer would belong to nothing we asked: such a connection is not used again.
  state.reusable = parser->get().keep_alive() && buffer.size() == 0;
  co_return outcome::complete;
}

// Ends when bytes have waited in the socket for the limit with none of them acknowledged: the peer is gone or
// takes nothing. Time spent waiting on the body's own source, with nothing queued, is no stall.
runtime::task<void> watch_send_progress(int fd, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto check_every = std::clamp<clock::duration>(limit / 4, 10ms, 1s);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last = read_send_progress(fd);
  auto moved_at = clock::now();
  for (;;) {
    timer.expires_after(check_every);
    co_await timer.async_wait(asio::use_awaitable);
    auto now = read_send_progress(fd);
    if (!now || !last || now->acknowledged != last->acknowledged || now->waiting == 0) moved_at = clock::now();
    last = now;
    if (clock::now() - moved_at >= limit) {
      // The write under way fails at once, whether or not its cancellation reaches the socket.
      ::shutdown(fd, SHUT_RDWR);
      co_return;
    }
  }
}

// The request written while its progress is watched; a stall ends the writing where it stands.
runtime::task<std::optional<sending>> write_watched(tls_stream& stream, const destination& dest, client_request& req,
                                                    exchange_state& state, std::chrono::milliseconds stall_limit) {
  using namespace asio::experimental::awaitable_operators;
  const int fd = beast::get_lowest_layer(stream).socket().native_handle();
  auto first = co_await (write_request(stream, dest, req, state) || watch_send_progress(fd, stall_limit));
  if (first.index() == 0) co_return std::get<0>(first);
  co_return std::nullopt;
}

runtime::task<outcome> talk(tls_stream& stream, const destination& dest, client_request& req, head_check& check,
                            body_sink& sink, exchange_state& state, std::chrono::milliseconds stall_limit) {
  const auto written = co_await write_watched(stream, dest, req, state, stall_limit);
  // Nothing may be read after a stall: the peer that took nothing would hold the request for good.
  if (!written) co_return outcome::stalled;
  const sending sent = *written;
  if (sent == sending::own_failure) co_return outcome::own_failure;
  if (sent == sending::source_short) co_return outcome::no_answer;
  // A server may answer before taking the whole body (a refusal, an idle timeout) and then close; the
  // answer is read even when sending the rest failed, since it may already be here.
  const outcome read = co_await read_response(stream, req, check, sink, state);
  // A request not sent whole leaves the connection in the middle of a body: never used again.
  if (sent != sending::sent) state.reusable = false;
  if (sent == sending::transport_failed && read != outcome::complete) co_return outcome::no_answer;
  co_return read;
}

result<client_response> finish(outcome how, exchange_state& state, std::string_view url,
                               std::chrono::milliseconds stall_limit) {
  if (how != outcome::complete && how != outcome::own_failure && state.peer_lost)
    return fail(peer_lost_error_text(url));
  switch (how) {
    case outcome::stalled:
      return fail(upload_stalled_error_text(stall_limit, url));
    case outcome::complete:
      return std::move(state.res);
    case outcome::own_failure:
      return std::move(*state.own_text);
    case outcome::body_failed:
      if (!state.answered) return fail(sending_error_text(url));
      // The body of a failed answer is never used: its status is the whole answer.
      if (http::status::is_error(state.res.status)) {
        state.res.body.clear();
        return std::move(state.res);
      }
      return fail(std::string(decode_error_text));
    case outcome::no_answer:
      break;
  }
  return fail(sending_error_text(url));
}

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

  std::unique_ptr<connection> take(const std::string& key) {
    std::lock_guard g(lock_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& entries = it->second;
    std::unique_ptr<connection> found;
    while (!entries.empty() && !found) {
      auto entry = std::move(entries.back());  // the most recently used is the most likely alive
      entries.pop_back();
      entry.timer->cancel();
      if (clock::now() - entry.since < idle_limit_ && quiet(*entry.conn)) found = std::move(entry.conn);
    }
    if (entries.empty()) idle_.erase(it);
    return found;
  }

  void put(const std::string& key, std::unique_ptr<connection> conn) {
    std::lock_guard g(lock_);
    auto& entries = idle_[key];
    if (entries.size() >= per_destination_) entries.pop_front();  // the oldest goes first
    idle_entry entry;
    entry.id = next_id_++;
    entry.conn = std::move(conn);
    entry.since = clock::now();
    entry.timer = std::make_unique<asio::steady_timer>(runtime::io(), idle_limit_);
    std::weak_ptr<connection_pool> self = weak_from_this();
    entry.timer->async_wait([self, key, id = entry.id](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto pool = self.lock()) pool->expire(key, id);
    });
    entries.push_back(std::move(entry));
  }

  std::size_t idle_count() {
    std::lock_guard g(lock_);
    std::size_t n = 0;
    for (const auto& [key, entries] : idle_) n += entries.size();
    return n;
  }

 private:
  struct idle_entry {
    std::uint64_t id = 0;
    std::unique_ptr<connection> conn;
    clock::time_point since;
    std::unique_ptr<asio::steady_timer> timer;
  };

  // An idle connection has nothing to read; readable means closed, reset or spoken to unasked.
  static bool quiet(connection& c) {
    pollfd p{};
    p.fd = beast::get_lowest_layer(c.stream).socket().native_handle();
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }

  void expire(const std::string& key, std::uint64_t id) {
    std::unique_ptr<connection> closing;
    std::lock_guard g(lock_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    auto& entries = it->second;
    for (auto e = entries.begin(); e != entries.end(); ++e) {
      if (e->id == id) {
        closing = std::move(e->conn);
        entries.erase(e);
        break;
      }
    }
    if (entries.empty()) idle_.erase(it);
  }

  const std::chrono::steady_clock::duration idle_limit_;
  const std::size_t per_destination_;
  std::mutex lock_;
  std::map<std::string, std::deque<idle_entry>> idle_;
  std::uint64_t next_id_ = 0;
};

}  // namespace

struct client::impl {
  client_options options;
  std::optional<fingerprint> pin;
  ssl::context tls{ssl::context::tls_client};
  bool tls_ready = false;
  std::shared_ptr<connection_pool> pool;

  explicit impl(client_options o)
      : options(std::move(o)),
        pool(std::make_shared<connection_pool>(options.pool_idle_limit, options.pool_per_destination)) {
    SSL_CTX* c = tls.native_handle();
    tls_ready = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
                SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1;
    if (options.mode == client_options::trust::pinned) {
      pin = decode_fingerprint(options.pinned_fingerprint);
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(pin_verifier{pin});
    } else {
      tls.set_verify_mode(ssl::verify_none);
      // SSL_CTX_set_alpn_protos answers 0 on success.
      tls_ready = tls_ready && SSL_CTX_set_alpn_protos(c, alpn_http11, alpn_http11_size) == 0;
    }
  }

  runtime::task<result<client_response>> perform(client_request req, head_check check, body_sink sink) {
    auto dest = parse_url(req.url);
    bool well_formed = dest && is_token(req.method) && is_header_value(req.content_type);
    for (const auto& [name, value] : req.headers) well_formed = well_formed && is_token(name) && is_header_value(value);
    if (!well_formed) co_return fail(builder_error_text(req.url));
    if (!tls_ready) co_return fail(sending_error_text(req.url));
    // The request runs on a strand so that its deadline timers and cancellation never race. A caller already
    // on a strand (every task of the runtime is) keeps it: Boost 1.81's co_spawn hands a cancellation over to
    // another executor through a pointer that can outlive the spawned task, which AddressSanitizer caught as a
    // use after free when a download was cancelled just as its request ended.
    auto ex = co_await asio::this_coro::executor;
    if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>()) {
      auto answer = co_await exchange(std::move(req), std::move(*dest), std::move(check), std::move(sink));
      co_return std::move(*answer);
    }
    auto strand = asio::make_strand(ex);
    auto answer = co_await asio::co_spawn(strand, exchange(std::move(req), std::move(*dest), std::move(check), std::move(sink)),
                                          asio::use_awaitable);
    co_return std::move(*answer);
  }

  // Wrapped in an optional only because a spawned task's value must be default-constructible.
  runtime::task<std::optional<result<client_response>>> exchange(client_request req, destination dest, head_check check,
                                                                 body_sink sink) {
    const auto start = clock::now();
    const auto request_deadline = deadline_after(start, req.timeout);
    auto open_by = deadline_after(start, options.connect_timeout);
    if (request_deadline && (!open_by || *request_deadline < *open_by)) open_by = request_deadline;
    const bool pinned = options.mode == client_options::trust::pinned;
    const std::string key = dest.host_header;
    const auto silence = options.peer_silence_limit;
    const auto stall_limit = options.upload_stall_limit;

    for (bool first_attempt = true;; first_attempt = false) {
      std::unique_ptr<connection> conn = first_attempt ? pool->take(key) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        conn = std::make_unique<connection>(co_await asio::this_coro::executor, tls.native_handle());
        if (!conn->stream.valid()) co_return fail(sending_error_text(req.url));
        bool opened = false;
        if (open_by) {
          opened = (co_await within(*open_by, open_connection(conn->stream, dest, pinned, pin, silence)))
                       .value_or(false);
        } else {
          opened = co_await open_connection(conn->stream, dest, pinned, pin, silence);
        }
        if (!opened) co_return fail(sending_error_text(req.url));
      }

      exchange_state state;
      outcome how;
      if (request_deadline) {
        auto ended =
            co_await within(*request_deadline, talk(conn->stream, dest, req, check, sink, state, stall_limit));
        how = ended ? *ended : state.answered ? outcome::body_failed : outcome::no_answer;
        if (!ended) state.reusable = false;
      } else {
        how = co_await talk(conn->stream, dest, req, check, sink, state, stall_limit);
      }
      // A kept-alive connection that the server closed just as it was taken answers nothing: the request
      // goes again once on a new connection. A streamed body cannot be sent twice, and a peer that vanished
      // would only cost a connect time-out more.
      if (how == outcome::no_answer && reused && !state.answered && !req.stream && !state.peer_lost) continue;
      if (how == outcome::complete && state.reusable) pool->put(key, std::move(conn));
      co_return finish(how, state, req.url, stall_limit);
    }
  }
};

std::optional<std::string_view> client_response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

client::client(client_options options) : impl_(std::make_unique<impl>(std::move(options))) {}
client::~client() = default;

std::size_t client::idle_connections() const { return impl_->pool->idle_count(); }

runtime::task<result<client_response>> client::send(client_request req) {
  head_check no_check;
  body_sink none;
  co_return co_await impl_->perform(std::move(req), std::move(no_check), std::move(none));
}

runtime::task<result<client_response>> client::send_streamed(client_request req, body_sink sink) {
  head_check no_check;
  co_return co_await impl_->perform(std::move(req), std::move(no_check), std::move(sink));
}

runtime::task<result<client_response>> client::send_streamed(client_request req, head_check check, body_sink sink) {
  co_return co_await impl_->perform(std::move(req), std::move(check), std::move(sink));
}

std::string status_text(unsigned status) {
  constexpr std::string_view unknown = "<unknown status code>";
  // Beast also names a few codes that no standard defines; those count as unknown.
  constexpr unsigned nonstandard[] = {444, 499, 599};
  std::string out = std::to_string(status) + " ";
  auto code = bhttp::int_to_status(status);
  if (code == bhttp::status::unknown || std::find(std::begin(nonstandard), std::end(nonstandard), status) !=
                                            std::end(nonstandard)) {
    out += unknown;
  } else {
    auto reason = bhttp::obsolete_reason(code);
    out.append(reason.data(), reason.size());
  }
  return out;
}

std::string status_error_text(unsigned status, std::string_view url) {
  std::string_view kind;
  if (http::status::is_client_error(status))
    kind = "client";
  else if (http::status::is_server_error(status))
    kind = "server";
  else
    return "";
  return "HTTP status " + std::string(kind) + " error (" + status_text(status) + ") for url (" + std::string(url) +
         ")";
}

result<client_response> error_for_status(client_response res, std::string_view url) {
  auto text = status_error_text(res.status, url);
  if (!text.empty()) return fail(std::move(text));
  return res;
}

std::string sending_error_text(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}

std::string peer_lost_error_text(std::string_view url) {
  return "connection lost: the peer stopped answering for url (" + std::string(url) + ")";
}

std::string upload_stalled_error_text(std::chrono::milliseconds limit, std::string_view url) {
  const bool whole_seconds = limit.count() % 1000 == 0;
  const std::string span = whole_seconds ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
  return "upload stalled: the peer accepted no data for " + span + " for url (" + std::string(url) + ")";
}

}  // namespace zelk::http
