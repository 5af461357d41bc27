// The HTTPS client against a small HTTPS server on 127.0.0.1 with an in-memory ECDSA P-256 certificate.
// Coroutines here are free functions taking what they need as parameters: lambda captures would dangle.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace zelk;
using zelk::runtime::task;
using zelk::runtime::use_tuple;

// Awaits the task and lets its value convert into a filled optional. The optional itself has a
// default state even when T has none, which is what the runtime's blocking call needs.
template <class T>
task<std::optional<T>> wrapped(task<T> t) {
  co_return co_await std::move(t);
}

// block_on needs a default-constructible value, which a result is not.
template <class T>
T block_on(task<T> t) {
  // The optional is filled once the wrapped task has returned, so it is dereferenced without a
  // check and the value is moved out of the temporary.
  return std::move(*zelk::runtime::block_on(wrapped(std::move(t))));
}
void block_on(task<void> t) { zelk::runtime::block_on(std::move(t)); }

// Size of the buffers the server reads bodies into and of the pieces it cuts a pattern download
// into.
constexpr std::size_t server_piece = 64 * 1024;
// Has to stay well above the client limits set in the tests (300 ms and 500 ms) and above their 2
// s upper bounds. A request that ends sooner was then ended by the client's own limit and not by
// the server moving on.
constexpr auto slow_answer_delay = 3s;

// Writes two lower-case digits per byte, high half first, so the byte 0xAF becomes "af". The case
// matters, because the results are compared as plain strings.
std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// One-shot digest as 64 hex digits. The same form serves as certificate fingerprint and as body
// hash in the /echo answer, so both sides can be compared directly.
std::string sha256_hex(std::string_view data) {
  unsigned char h[32];
  EVP_Digest(data.data(), data.size(), h, nullptr, EVP_sha256(), nullptr);
  return to_hex(h, sizeof h);
}

// The byte depends on its absolute position, so lost, repeated or swapped pieces change the hash.
// The product alone would repeat every 256 bytes; the division term breaks that. Byte 0 is 0,
// while byte 4352 (17 * 256) is 1.
char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 131 + i / 4099) & 0xff); }

// Builds the whole expected body in memory as the reference for what was streamed in pieces.
std::string pattern(std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = pattern_byte(i);
  return s;
}

// A self-signed certificate and key; `expired` puts its validity window in the past.
struct test_identity {
  // Both handles carry OpenSSL's own free function as deleter, so copies of the identity share the
  // objects and the last one releases them.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  // SHA-256 over the DER form of the whole certificate, in lower-case hex; this is what a pinned
  // client is given.
  std::string fingerprint;
};

// Builds a fresh key and certificate on each call, so two identities have different fingerprints
// even though their subject names are equal. The order matters: the signature covers the fields
// set before it, and the fingerprint covers the signature.
test_identity make_identity(bool expired = false) {
  test_identity id;
  id.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  id.cert.reset(X509_new(), X509_free);
  X509* x = id.cert.get();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER integer needs no leading zero octet and the serial stays
  // within 16 octets.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  constexpr long day = 24 * 3600;
  // The normal window opens a day in the past, so the certificate is already valid now. The
  // expired one runs from ten days ago to five days ago.
  X509_gmtime_adj(X509_getm_notBefore(x), expired ? -10 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(x), expired ? -5 * day : 365 * day);
  X509_set_pubkey(x, id.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test peer"), -1, -1,
                             0);
  // Issuer and subject are the same name and the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(x, name);
  X509_sign(x, id.key.get(), EVP_sha256());
  // Given a null pointer, i2d_X509 allocates the output buffer itself, and the caller has to
  // release it with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  id.fingerprint = sha256_hex(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return id;
}

// ALPN callback that agrees to http/1.1 and nothing else. OpenSSL calls it when the client sends
// an ALPN list, so a client that offers none still completes the handshake, with no protocol
// selected. A list without http/1.1 ends the handshake with a fatal alert.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                  void*) {
  // ALPN wire format: a length byte of 8, then the 8 characters. The array is static because the
  // chosen pointer handed back may point into it, and sizeof minus 1 leaves out the string's
  // closing zero, giving 9 bytes.
  static const unsigned char ours[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

using tls_stream = beast::ssl_stream<beast::tcp_stream>;

struct server_stats {
  // Counts request heads read after a finished handshake, so a connection refused during TLS
  // leaves it at zero. Atomic, because a test may read it while sessions are still running.
  std::atomic<int> requests{0};
};

// One optional extra header: a braced list in a coroutine call trips g++ 12.
task<void> write_plain(tls_stream& stream, unsigned status, std::string body, std::string header = "",
                       std::string value = "") {
  // The 11 is Beast's notation for HTTP/1.1. The status is cast from a plain number so that a
  // route can answer with whatever code the test asks for.
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  if (!header.empty()) res.set(header, value);
  res.body() = std::move(body);
  res.keep_alive(false);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  // The response lives in this coroutine's frame until the write is done. The outcome is ignored:
  // if the client has gone, there is nobody left to answer.
  co_await bhttp::async_write(stream, res, use_tuple);
}

// Sends a body of `n` pattern bytes in pieces, as a file download would.
task<void> write_pattern(tls_stream& stream, std::uint64_t n) {
  bhttp::response<bhttp::buffer_body> res{bhttp::status::ok, 11};
  // Announcing the length up front lets the body be produced piece by piece, so even a download
  // above 64 MiB takes one piece of memory here.
  res.content_length(n);
  res.keep_alive(false);
  // No data yet but more to come: the head goes out first and the loop below supplies the body.
  res.body().data = nullptr;
  res.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, use_tuple);
  if (hec) co_return;
  std::string piece;
  std::uint64_t off = 0;
  // Each round hands the serializer one piece, and a last empty round with `more` false tells it
  // that the body is complete. For n = 100000 the rounds carry 65536, 34464 and 0 bytes.
  while (!sr.is_done()) {
    auto k = std::min<std::uint64_t>(server_piece, n - off);
    piece.resize(k);
    // Uses the position in the whole body, not in the piece, so the result matches pattern(n)
    // wherever the cuts fall.
    for (std::uint64_t i = 0; i < k; ++i) piece[i] = pattern_byte(off + i);
    off += k;
    res.body().data = k ? piece.data() : nullptr;
    res.body().size = k;
    res.body().more = k > 0;
    auto [ec, wn] = co_await bhttp::async_write(stream, sr, use_tuple);
    // need_buffer means that the piece was used up and the next one is wanted, so it continues the
    // loop; other errors mean the client is gone.
    if (ec && ec != bhttp::error::need_buffer) co_return;
  }
}

// Routes: /echo (request details, body length and hash), /status/N, /redirect, /hold (reads no body, closes
// late), /early (409 before the body, then close), /big?n=BYTES, /slow (answers late), /stall (header and a few body bytes, then silence), /cut/N (a body
// shorter than announced, then close).
task<void> serve_session(tls_stream stream, server_stats* stats) {
  // The deadline belongs to the TCP layer beneath TLS, so it is set there and covers the
  // handshake's reads and writes.
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_after(10s);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  // From here on long gaps are part of the tests, such as an upload whose source pauses, so the
  // deadline is lifted.
  tcp_layer.expires_never();
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::buffer_body> parser;
  // Beast limits request bodies to 1 MiB by default, which would refuse the multi-megabyte
  // uploads.
  parser.body_limit(boost::none);
  // Reads the head alone, so a route can answer or go quiet before taking the body. The buffer may
  // already hold the first body bytes and must be passed on to the later reads.
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
  if (ec) co_return;
  ++stats->requests;
  // A reference into the parser: setting req.body() below tells the parser where to put the next
  // body bytes.
  auto& req = parser.get();
  std::string target(req.target());

  if (target == "/hold") {
    // Takes the head and then nothing of the body, as a peer that hangs or vanished: the client's writes
    // fill the socket buffers and stop.
    co_await runtime::sleep_for(slow_answer_delay);
    // Closes TCP without a TLS shutdown, so the peer sees the connection break off and not a
    // proper end.
    tcp_layer.socket().close();
    co_return;
  }

  if (target == "/early") {
    // Answers before reading the body, then lingers to read it as servers do: closing at once with data
    // unread makes the kernel reset the connection, and the answer may be lost in flight.
    co_await write_plain(stream, 409, "Offset mismatch");
    std::vector<char> discard(server_piece);
    // The buffer is offered afresh on each round, since the parser advances the pointer and
    // shrinks the size as it fills it.
    while (!parser.is_done()) {
      req.body().data = discard.data();
      req.body().size = discard.size();
      auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      if (rec && rec != bhttp::error::need_buffer) break;
    }
    tcp_layer.socket().close();
    co_return;
  }

  // A raw context, freed on both ways out: when a read fails and after the final digest.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::uint64_t total = 0;
  std::vector<char> chunk(server_piece);
  while (!parser.is_done()) {
    req.body().data = chunk.data();
    req.body().size = chunk.size();
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    // A full chunk is reported as need_buffer; it is normal progress here and its bytes still have
    // to be hashed.
    if (rec == bhttp::error::need_buffer) rec = {};
    if (rec) {
      EVP_MD_CTX_free(md);
      co_return;
    }
    // After a read, size holds the space left over. With 5536 of 65536 bytes unused, 60000 bytes
    // arrived.
    std::size_t got = chunk.size() - req.body().size;
    EVP_DigestUpdate(md, chunk.data(), got);
    total += got;
  }
  std::array<unsigned char, 32> h{};  // a plain array in a coroutine frame trips g++ 12
  EVP_DigestFinal_ex(md, h.data(), nullptr);
  EVP_MD_CTX_free(md);

  // Matches by prefix, so a target with a query string also lands here.
  if (target.rfind("/echo", 0) == 0) {
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    // Without a negotiated protocol the length stays 0 and the answer has an empty alpn value,
    // which a test tells apart from a missing line.
    SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
    // One key=value line per detail, in the form line_of picks apart. A header the client did not
    // send shows up as an empty value.
    std::string body = "method=" + std::string(req.method_string()) + "\ntarget=" + target +
                       "\nhost=" + std::string(req[bhttp::field::host]) +
                       "\ncontent-type=" + std::string(req[bhttp::field::content_type]) +
                       "\nx-zelk-token=" + std::string(req["x-zelk-token"]) +
                       "\nconnection=" + std::string(req[bhttp::field::connection]) +
                       "\ntls=" + SSL_get_version(stream.native_handle()) +
                       "\nalpn=" + std::string(reinterpret_cast<const char*>(alpn), alpn_len) +
                       "\nlen=" + std::to_string(total) + "\nsha256=" + to_hex(h.data(), h.size()) + "\n";
    co_await write_plain(stream, 200, std::move(body), "X-Echo", "Yes");
  } else if (target.rfind("/status/", 0) == 0) {
    // The number starts after the 8 characters of "/status/", so "/status/429" answers 429.
    co_await write_plain(stream, static_cast<unsigned>(std::stoul(target.substr(8))), "status body");
  } else if (target == "/redirect") {
    co_await write_plain(stream, 302, "moved", "Location", "/echo");
  } else if (target.rfind("/big?n=", 0) == 0) {
    co_await write_pattern(stream, std::stoull(target.substr(7)));
  } else if (target == "/slow") {
    co_await runtime::sleep_for(slow_answer_delay);
    co_await write_plain(stream, 200, "late");
  } else if (target == "/stall" || target.rfind("/cut/", 0) == 0) {
    unsigned status = target == "/stall" ? 200 : static_cast<unsigned>(std::stoul(target.substr(5)));
    // Written by hand because a response object would announce the true length: this head promises
    // 1000 bytes and 10 follow.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 1000\r\n\r\n0123456789";
    co_await asio::async_write(stream, asio::buffer(head), use_tuple);
    // /stall keeps the connection open and silent so that the client's time-out has to act, while
    // /cut closes at once so that the client sees the body end early.
    if (target == "/stall") co_await runtime::sleep_for(slow_answer_delay);
    tcp_layer.socket().close();
  } else {
    co_await write_plain(stream, 404, "");
  }
  // Limits the wait for the client's side of the TLS shutdown to two seconds. On the routes that
  // already closed the socket the shutdown just fails, and its error is ignored.
  tcp_layer.expires_after(2s);
  co_await stream.async_shutdown(use_tuple);
}

// Accepts but never completes a TLS handshake.
task<void> hold_silent(tcp::socket socket) {
  // The socket stays open in this frame, so the client's TCP connect succeeds and its handshake
  // waits for a reply.
  co_await runtime::sleep_for(slow_answer_delay);
  socket.close();
}

// Accepts until an accept fails, giving each connection its own detached task so that a slow
// session does not hold up the next one. The acceptor is passed by plain pointer, so the loop has
// to end before its owner goes away.
task<void> accept_loop(tcp::acceptor* acceptor, std::shared_ptr<ssl::context> tls, std::shared_ptr<server_stats> stats,
                       bool silent) {
  for (;;) {
    // Each socket gets a strand of its own, which keeps one session's handlers from running at the
    // same time.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(runtime::io()), use_tuple);
    if (ec) co_return;
    if (silent) {
      runtime::spawn_detached(hold_silent(std::move(socket)));
      continue;
    }
    // Each session keeps the TLS context and counters alive on its own.
    runtime::spawn_detached([](tcp::socket s, std::shared_ptr<ssl::context> t,
                               std::shared_ptr<server_stats> st) -> task<void> {
      // The shared pointers are parameters and so live in this coroutine's frame until the session
      // is over; that is what keeps the plain stats pointer valid.
      co_await serve_session(tls_stream(std::move(s), *t), st.get());
    }(std::move(socket), tls, stats));
  }
}

// The defaults give a TLS 1.2 to 1.3 server with a currently valid certificate.
struct server_options {
  bool tls12_only = false;
  bool silent = false;  // no TLS at all
  bool expired_certificate = false;
};

// Runs the server for one test: the constructor sets up TLS and a listening port and then spawns
// the accept loop; the destructor stops that loop before the members go. Sessions are not waited
// for. They hold their own references to the TLS context and counters and may outlive this object.
class test_server {
 public:
  explicit test_server(server_options o = {})
      : identity_(make_identity(o.expired_certificate)),
        tls_(std::make_shared<ssl::context>(ssl::context::tls_server)),
        acceptor_(runtime::io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX* c = tls_->native_handle();
    // The range is set explicitly. With tls12_only both ends are 1.2, so a client that insists on
    // 1.3 finds no common version.
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, o.tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_use_certificate(c, identity_.cert.get());
    SSL_CTX_use_PrivateKey(c, identity_.key.get());
    SSL_CTX_set_alpn_select_cb(c, select_http11, nullptr);
    // The acceptor was bound to port 0, so the kernel picked a free port, which is read back here
    // for url().
    port_ = acceptor_.local_endpoint().port();
    // Comes last, since the loop uses the acceptor and the finished TLS context. The acceptor
    // already listens, so a client that connects before the loop runs waits in the backlog.
    loop_ = runtime::spawn(accept_loop(&acceptor_, tls_, stats_, o.silent));
  }
  ~test_server() {
    // Abort, then join: the loop holds a pointer to acceptor_, which must not be destroyed while
    // the loop can still touch it.
    loop_.abort();
    block_on(loop_.join());
  }

  // The path must bring its own leading slash. The host is a literal address, so no name lookup is
  // involved.
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  const std::string& fingerprint() const { return identity_.fingerprint; }
  int requests() const { return stats_->requests.load(); }
  unsigned short port() const { return port_; }

 private:
  test_identity identity_;
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<server_stats> stats_ = std::make_shared<server_stats>();
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  runtime::task_handle loop_;
};

// Passes the fingerprint on unchecked, which lets a test hand the client a malformed one.
http::client_options pinned_to(std::string fingerprint) {
  http::client_options o;
  o.mode = http::client_options::trust::pinned;
  o.pinned_fingerprint = std::move(fingerprint);
  return o;
}

http::client_options accept_any() {
  http::client_options o;
  o.mode = http::client_options::trust::accept_any;
  return o;
}

// Sends a request with nothing but the URL set and blocks the test until the result is there.
result<http::client_response> get(http::client& c, std::string url) {
  http::client_request req;
  req.url = std::move(url);
  return block_on(c.send(std::move(req)));
}

// Returns the text between "key=" and the end of its line: from "tls=TLSv1.3" it gives "TLSv1.3".
// The first match in the whole body wins, so the key must not occur with an equals sign in an
// earlier value. A missing key gives "<absent>", which differs from an empty value.
std::string line_of(const std::string& body, const std::string& key) {
  auto at = body.find(key + "=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 1;
  return body.substr(at, body.find('\n', at) - at);
}

// A streamed body: pattern bytes in uneven pieces; it can fail, stop early or offer more than declared.
struct source_state {
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  // The thresholds are compared with the offset between pieces, so the source may run somewhat
  // past one before it acts. UINT64_MAX switches a threshold off.
  std::uint64_t fail_at = UINT64_MAX;
  std::uint64_t stop_at = UINT64_MAX;
  std::uint64_t pause_at = UINT64_MAX;  // the source itself is slow once, from here on
  std::chrono::milliseconds pause{0};
  // Also drives the piece sizes, which makes them uneven yet the same on each run.
  std::size_t calls = 0;
};

// Produces the next piece of the body and returns its size; zero means the source has ended. With
// no threshold set it goes on without end, so it is up to the client to stop asking at the
// declared length.
task<result<std::size_t>> fill_from(source_state* st, std::span<char> buffer) {
  ++st->calls;
  if (st->offset >= st->pause_at) {
    // Switches the pause off before sleeping, so it happens once.
    st->pause_at = UINT64_MAX;
    co_await runtime::sleep_for(st->pause);
  }
  if (st->offset >= st->fail_at) co_return fail("could not read the source file");
  if (st->offset >= st->stop_at) co_return std::size_t{0};
  // Uneven piece sizes, never more than asked for.
  std::size_t k = std::min<std::size_t>(buffer.size(), 1000 + (st->calls * 7919) % 200000);
  for (std::size_t i = 0; i < k; ++i) buffer[i] = pattern_byte(st->offset + i);
  st->offset += k;
  co_return k;
}

// The lambda captures a plain pointer, so the state must outlive the request. The coroutine gets
// it as a parameter and does not depend on the lambda.
http::body_source source_of(source_state* st) {
  return [st](std::span<char> buffer) { return fill_from(st, buffer); };
}

struct sink_state {
  std::string data;
  std::size_t pieces = 0;
  bool fail = false;
};

// Counts the call before it can fail, so a test can see how often the client came back after a
// failure.
task<result<void>> take_piece(sink_state* st, std::span<const char> piece) {
  ++st->pieces;
  if (st->fail) co_return zelk::fail("disk full");
  // Copies the piece, so nothing refers to the client's buffer once this returns.
  st->data.append(piece.data(), piece.size());
  co_return result<void>{};
}

http::body_sink sink_of(sink_state* st) {
  return [st](std::span<const char> piece) { return take_piece(st, piece); };
}

// Sends one request with every part set and checks it through what /echo reports back, then checks
// the answer's own headers.
TEST(HttpClient, PinnedClientSpeaksTls13WithoutAlpnAndSendsTheRequestAsGiven) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  http::client_request req;
  req.method = "POST";
  req.url = server.url("/echo?id=1&b=two");
  req.content_type = "application/json";
  req.headers.emplace_back("x-zelk-token", "abc");
  req.body = "{\"a\":1}";
  auto res = block_on(c.send(std::move(req)));
  ASSERT_TRUE(res.ok()) << res.error_text();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(line_of(res->body, "method"), "POST");
  EXPECT_EQ(line_of(res->body, "target"), "/echo?id=1&b=two");
  // The port is not the HTTPS default, so it has to be part of the Host header.
  EXPECT_EQ(line_of(res->body, "host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(line_of(res->body, "content-type"), "application/json");
  EXPECT_EQ(line_of(res->body, "x-zelk-token"), "abc");
  EXPECT_EQ(line_of(res->body, "len"), "7");
  EXPECT_EQ(line_of(res->body, "sha256"), sha256_hex("{\"a\":1}"));
  EXPECT_EQ(line_of(res->body, "tls"), "TLSv1.3");
  // Empty and not "<absent>": the handshake finished without a protocol being selected.
  EXPECT_EQ(line_of(res->body, "alpn"), "");
  // Header names come back in lower case and are found without regard to case.
  bool lowered = false;
  for (const auto& [k, v] : res->headers) lowered = lowered || (k == "x-echo" && v == "Yes");
  EXPECT_TRUE(lowered);
  EXPECT_EQ(res->header("X-ECHO").value_or(""), "Yes");
  EXPECT_FALSE(res->header("x-missing").has_value());
}

TEST(HttpClient, PinMismatchFailsBeforeAnyRequestWithTheSendingText) {
  test_server server;
  // A second identity gives a well-formed fingerprint that belongs to another certificate.
  auto other = make_identity();
  http::client c(pinned_to(other.fingerprint));
  auto res = get(c, server.url("/x"));
  ASSERT_FALSE(res.ok());
  // The sentence is spelled out here, which fixes its exact wording; other tests compare with
  // sending_error_text.
  EXPECT_EQ(res.error_text(), "error sending request for url (https://127.0.0.1:" + std::to_string(server.port()) +
                                  "/x)");
  // The server counts a request once it has read the head, so zero shows that none got through.
  EXPECT_EQ(server.requests(), 0);
}

TEST(HttpClient, MalformedPinAcceptsNothing) {
  test_server server;
  // A pin that cannot equal a fingerprint must lead to a refusal, not to a client that checks
  // nothing.
  http::client c(pinned_to("not a fingerprint"));
  auto res = get(c, server.url("/echo"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error_text(), http::sending_error_text(server.url("/echo")));
}

// The fingerprint decides alone: the validity window ended five days ago and the request still
// goes through.
TEST(HttpClient, PinnedMatchAcceptsAnExpiredCertificate) {
  server_options o;
  o.expired_certificate = true;
  test_server server(o);
  http::client c(pinned_to(server.fingerprint()));
  auto res = get(c, server.url("/echo"));
  ASSERT_TRUE(res.ok()) << res.error_text();
  EXPECT_EQ(res->status, 200u);
}

TEST(HttpClient, AcceptAnyTakesAnyCertificateAndOffersHttp11) {
  test_server server;
  http::client c(accept_any());
  auto res = get(c, server.url("/echo"));
  ASSERT_TRUE(res.ok()) << res.error_text();
  EXPECT_EQ(line_of(res->body, "tls"), "TLSv1.3");
  // The counterpart of the pinned client, which offers no protocol and sees an empty value here.
  EXPECT_EQ(line_of(res->body, "alpn"), "http/1.1");
}

TEST(HttpClient, ServerLimitedToTls12IsRefusedInBothModes) {
  server_options o;
  o.tls12_only = true;
  test_server server(o);
  http::client pinned(pinned_to(server.fingerprint()));
  http::client any(accept_any());
  // Both trust modes must insist on TLS 1.3, so the refusal does not depend on how certificates
  // are checked.
  for (http::client* c : {&pinned, &any}) {
    auto res = get(*c, server.url("/echo"));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error_text(), http::sending_error_text(server.url("/echo")));
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST(HttpClient, ErrorStatusIsAnAnswerAndBecomesTheStatusText) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  struct {
    unsigned status;
    std::string text;
  } cases[] = {
      {429, "HTTP status client error (429 Too Many Requests) for url (" + server.url("/status/429") + ")"},
      {500, "HTTP status server error (500 Internal Server Error) for url (" + server.url("/status/500") + ")"},
  };
  for (const auto& k : cases) {
    std::string url = server.url("/status/" + std::to_string(k.status));
    auto res = get(c, url);
    ASSERT_TRUE(res.ok()) << res.error_text();
    EXPECT_EQ(res->status, k.status);
    // send() treats an error status as a successful answer; this separate step turns it into a
    // failure. It takes the response by move, so res is not used afterwards.
    auto checked = http::error_for_status(std::move(*res), url);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error_text(), k.text);
  }
}

// Checks the texts without a server. A text is expected for 4xx and 5xx codes, also for numbers
// without a known name, and an empty one for 200, 302 and 600.
TEST(HttpClient, StatusTexts) {
  struct {
    unsigned status;
    const char* text;
  } cases[] = {
      {404, "HTTP status client error (404 Not Found) for url (U)"},
      {413, "HTTP status client error (413 Payload Too Large) for url (U)"},
      {422, "HTTP status client error (422 Unprocessable Entity) for url (U)"},
      {499, "HTTP status client error (499 <unknown status code>) for url (U)"},
      {503, "HTTP status server error (503 Service Unavailable) for url (U)"},
      {599, "HTTP status server error (599 <unknown status code>) for url (U)"},
      {200, ""},
      {302, ""},
      {600, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(http::status_error_text(k.status, "U"), k.text) << k.status;
  EXPECT_EQ(http::status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
  http::client_response ok;
  ok.status = 204;
  EXPECT_TRUE(http::error_for_status(ok, "U").ok());
}

TEST(HttpClient, RedirectIsNotFollowed) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  auto res = get(c, server.url("/redirect"));
  ASSERT_TRUE(res.ok()) << res.error_text();
  EXPECT_EQ(res->status, 302u);
  EXPECT_EQ(res->header("location").value_or(""), "/echo");
  EXPECT_EQ(res->body, "moved");
  // Following the redirect would have produced a second request to /echo.
  EXPECT_EQ(server.requests(), 1);
}

TEST(HttpClient, StreamedUploadArrivesIntact) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  // The odd 13 bytes keep the length (5242893) from being a multiple of a round buffer size, so
  // the last piece is a partial one.
  constexpr std::uint64_t length = 5 * 1024 * 1024 + 13;
  source_state src;
  src.length = length;
  http::client_request req;
  req.method = "POST";
  req.url = server.url("/echo");
  req.content_type = "application/octet-stream";
  req.stream = source_of(&src);
  req.stream_length = length;
  req.body = "ignored when a stream is set";
  auto res = block_on(c.send(std::move(req)));
  ASSERT_TRUE(res.ok()) << res.error_text();
  EXPECT_EQ(line_of(res->body, "len"), std::to_string(length));
  // Equal length and equal hash together show that no piece was lost, repeated or reordered.
  EXPECT_EQ(line_of(res->body, "sha256"), sha256_hex(pattern(length)));
  EXPECT_EQ(line_of(res->body, "content-type"), "application/octet-stream");
}

TEST(HttpClient, StreamedUploadSourceMisbehaviour) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  constexpr std::uint64_t length = 3 * 1024 * 1024;
  const std::string url = server.url("/echo");
  {  // The source's own failure is the answer.
    source_state src;
    // One third of the declared length, so part of the body can already be on its way when the
    // source fails.
    src.fail_at = 1024 * 1024;
    http::client_request req;
    req.method = "POST";
    req.url = url;
    req.stream = source_of(&src);
    req.stream_length = length;
    auto res = block_on(c.send(std::move(req)));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error_text(), "could not read the source file");
  }
  {  // A source that ends before the declared length cannot complete the request.
    source_state src;
    src.stop_at = 1024 * 1024;
    http::client_request req;
    req.method = "POST";
    req.url = url;
    req.stream = source_of(&src);
    req.stream_length = length;
    auto start = std::chrono::steady_clock::now();
    auto res = block_on(c.send(std::move(req)));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error_text(), http::sending_error_text(url));
    // The server would go on waiting for the missing 2 MiB, so the client has to give up by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // does not wait for an answer that cannot come
  }
  {  // A source with more to give sends only the declared length.
    source_state src;
    http::client_request req;
    req.method = "POST";
    req.url = url;
    req.stream = source_of(&src);
    req.stream_length = length;
    auto res = block_on(c.send(std::move(req)));
    ASSERT_TRUE(res.ok()) << res.error_text();
    EXPECT_EQ(line_of(res->body, "len"), std::to_string(length));
    EXPECT_EQ(line_of(res->body, "sha256"), sha256_hex(pattern(length)));
    // The source was asked for exactly the declared amount: the client shrinks its last request
    // and does not read ahead and throw bytes away.
    EXPECT_EQ(src.offset, length);
  }
}

TEST(HttpClient, RefusalAnsweredBeforeTheBodyIsTheAnswer) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  // Large enough that the 409 can arrive while the upload is still under way; the client must
  // report that answer and not a write error.
  constexpr std::uint64_t length = 32 * 1024 * 1024;
  source_state src;
  http::client_request req;
  req.method = "POST";
  req.url = server.url("/early");
  req.stream = source_of(&src);
  req.stream_length = length;
  auto res = block_on(c.send(std::move(req)));
  ASSERT_TRUE(res.ok()) << res.error_text();
  EXPECT_EQ(res->status, 409u);
}

TEST(HttpClient, SendStreamedHandsTheBodyToTheSink) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  constexpr std::uint64_t length = 3 * 1024 * 1024 + 5;
  sink_state sink;
  http::client_request req;
  req.url = server.url("/big?n=" + std::to_string(length));
  auto res = block_on(c.send_streamed(std::move(req), sink_of(&sink)));
  ASSERT_TRUE(res.ok()) << res.error_text();
  EXPECT_EQ(res->status, 200u);
  // On a 200 the body goes to the sink and is not kept a second time in the response.
  EXPECT_TRUE(res->body.empty());
  // More than one piece shows that the body was handed on while it arrived, not collected first.
  EXPECT_GT(sink.pieces, 1u);
  EXPECT_EQ(sink.data.size(), length);
  EXPECT_EQ(sha256_hex(sink.data), sha256_hex(pattern(length)));
}

TEST(HttpClient, SendStreamedKeepsTheBodyOfOtherStatuses) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  sink_state sink;
  http::client_request req;
  req.url = server.url("/status/410");
  auto res = block_on(c.send_streamed(std::move(req), sink_of(&sink)));
  ASSERT_TRUE(res.ok()) << res.error_text();
  EXPECT_EQ(res->status, 410u);
  EXPECT_EQ(res->body, "status body");
  // The body of a refusal must not end up in the sink, where it would pass for the requested
  // content.
  EXPECT_EQ(sink.pieces, 0u);
}

TEST(HttpClient, SinkFailureEndsTheRequestWithItsText) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  sink_state sink;
  sink.fail = true;
  http::client_request req;
  req.url = server.url("/big?n=1000000");
  auto res = block_on(c.send_streamed(std::move(req), sink_of(&sink)));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error_text(), "disk full");
  // The first piece fails, and the sink must not be called again after that.
  EXPECT_EQ(sink.pieces, 1u);
}

TEST(HttpClient, AnswerLargerThanTheLimitIsNotKept) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  // One byte more than 64 MiB, the smallest size that has to be refused.
  constexpr std::uint64_t over_limit = 64 * 1024 * 1024 + 1;
  auto res = get(c, server.url("/big?n=" + std::to_string(over_limit)));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error_text(), http::decode_error_text);
}

TEST(HttpClient, BodyCutShort) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  // The server announces 1000 bytes, sends 10 and closes, so a successful status does not make up
  // for the missing rest.
  auto ok = get(c, server.url("/cut/200"));
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error_text(), http::decode_error_text);
  // A failed answer's body is never used, so its status still comes through.
  auto failed = get(c, server.url("/cut/500"));
  ASSERT_TRUE(failed.ok()) << failed.error_text();
  EXPECT_EQ(failed->status, 500u);
  EXPECT_TRUE(failed->body.empty());
  // Handed to a sink, the body read so far reaches it and the request still fails.
  sink_state sink;
  http::client_request req;
  req.url = server.url("/cut/200");
  auto streamed = block_on(c.send_streamed(std::move(req), sink_of(&sink)));
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error_text(), http::decode_error_text);
  EXPECT_EQ(sink.data, "0123456789");
}

TEST(HttpClient, RequestTimeoutCoversTheWholeRequest) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  // The phase in which the time runs out decides the text: before the head it is a sending error,
  // after the head a decoding error.
  struct {
    const char* path;
    std::string text;
  } cases[] = {
      {"/slow", http::sending_error_text(server.url("/slow"))},  // no answer yet
      {"/stall", std::string(http::decode_error_text)},          // answered, body stalls
  };
  for (const auto& k : cases) {
    http::client_request req;
    req.url = server.url(k.path);
    req.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto res = block_on(c.send(std::move(req)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res.ok()) << k.path;
    EXPECT_EQ(res.error_text(), k.text);
    // The lower bound shows that the request did not fail early for another reason; the upper
    // bound lies below the server's 3 s delay, so the time-out ended it.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s) << k.path;
  }
  // Without a time-out the slow answer arrives.
  auto late = get(c, server.url("/slow"));
  ASSERT_TRUE(late.ok()) << late.error_text();
  EXPECT_EQ(late->body, "late");
}

struct liveness_options {
  // In units of the socket options: seconds for idle and interval, probes for count, milliseconds
  // for the last. A zero also stands for an option that could not be read.
  int keepalive = 0, idle = 0, interval = 0, count = 0, user_timeout_ms = 0;
  bool operator==(const liveness_options&) const = default;
};

// The options of this process's TCP sockets connected to the port: the client's side of each connection.
std::vector<liveness_options> client_sockets_to(unsigned short port) {
  std::vector<liveness_options> out;
  // Linux lists the process's open descriptors here, each entry named by its number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Fails for files, for listening sockets and for the descriptor that reads this directory, so
    // those are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    // Server and client share this process. The server's end of a connection has the client's port
    // as its peer, so matching the server's port leaves the client's end.
    if (ntohs(peer.sin_port) != port) continue;
    liveness_options o;
    auto get = [fd](int level, int name, int& value) {
      socklen_t l = sizeof value;
      ::getsockopt(fd, level, name, &value, &l);
    };
    get(SOL_SOCKET, SO_KEEPALIVE, o.keepalive);
    get(IPPROTO_TCP, TCP_KEEPIDLE, o.idle);
    get(IPPROTO_TCP, TCP_KEEPINTVL, o.interval);
    get(IPPROTO_TCP, TCP_KEEPCNT, o.count);
    get(IPPROTO_TCP, TCP_USER_TIMEOUT, o.user_timeout_ms);
    out.push_back(o);
  }
  return out;
}

// Keeps plain pointers to the client and the flag, so the test has to join this task before either
// goes out of scope.
task<void> fetch_late(http::client* c, std::string url, bool* answered) {
  http::client_request req;
  req.url = std::move(url);
  auto res = co_await c->send(std::move(req));
  *answered = res.ok() && res->body == "late";
}

// Both kinds of client put keep-alive and the limit on unacknowledged data on every connection they open, so a
// vanished peer fails the connection after the silence limit whatever the request is waiting for.
TEST(HttpClient, EveryConnectionWatchesItsPeerForSilence) {
  test_server server;
  struct row {
    const char* label;
    http::client_options options;
    std::chrono::milliseconds silence;
    liveness_options expected;
  };
  // The probe times fit inside the silence limit: 8 + 4 * 4 = 24 s within 25 s, and 20 + 4 * 10 =
  // 60 s for 60 s. The last number is the limit itself in milliseconds.
  const row rows[] = {
      {"pinned, by default", pinned_to(server.fingerprint()), http::client_peer_silence_limit, {1, 8, 4, 4, 25000}},
      {"accept-any, 60 s", accept_any(), 60s, {1, 20, 10, 4, 60000}},
  };
  for (const auto& r : rows) {
    auto options = r.options;
    options.peer_silence_limit = r.silence;
    http::client c(options);
    // Looked at while the request waits for the late answer.
    bool answered = false;
    auto pending = runtime::spawn(fetch_late(&c, server.url("/slow"), &answered));
    // One second into a delay of three: the connection is up and the answer still outstanding.
    std::this_thread::sleep_for(slow_answer_delay / 3);
    // Compares the whole list, so exactly one connection may be open, including none left over
    // from the previous row.
    EXPECT_EQ(client_sockets_to(server.port()), std::vector<liveness_options>{r.expected}) << r.label;
    // Must come before the end of the round, as the task uses this round's client and flag.
    block_on(pending.join());
    EXPECT_TRUE(answered) << r.label;
  }
}

// A body the peer takes nothing of fails soon after the stall limit, with a text that says so; a peer that
// takes its time before answering, and a body source that is slow itself, are never taken for stalls, nor
// for a vanished peer by the keep-alive watch (here 2 s, probes every second).
TEST(HttpClient, UploadStallEndsOnlyARequestWhosePeerTakesNothing) {
  test_server server;
  auto options = pinned_to(server.fingerprint());
  options.upload_stall_limit = 500ms;
  options.peer_silence_limit = 2s;
  http::client c(options);
  struct row {
    const char* path;
    std::uint64_t length;
    std::chrono::milliseconds source_pause;
    std::optional<std::string> error;  // none: answered 200
  };
  // /hold needs a body far larger than the socket buffers, or the writes would not block. /slow
  // takes the whole body and then waits 3 s, longer than both limits. For /echo the source pauses
  // 1.5 s, three times the stall limit.
  const row rows[] = {
      {"/hold", 64 * 1024 * 1024, 0ms, "upload stalled: the peer accepted no data for 500 ms for url (" + server.url("/hold") + ")"},
      {"/slow", 4 * 1024 * 1024, 0ms, std::nullopt},
      {"/echo", 4 * 1024 * 1024, 1500ms, std::nullopt},
  };
  for (const auto& r : rows) {
    source_state src;
    src.length = r.length;
    // Half way through, so data has already flowed when the pause comes. With a pause of 0 ms the
    // source goes straight on.
    src.pause_at = r.length / 2;
    src.pause = r.source_pause;
    http::client_request req;
    req.method = "POST";
    req.url = server.url(r.path);
    req.stream = source_of(&src);
    req.stream_length = r.length;
    auto start = std::chrono::steady_clock::now();
    auto res = block_on(c.send(std::move(req)));
    auto took = std::chrono::steady_clock::now() - start;
    if (r.error) {
      ASSERT_FALSE(res.ok()) << r.path;
      EXPECT_EQ(res.error_text(), *r.error);
      EXPECT_GE(took, 500ms);
      // The server closes its end after 3 s; finishing within 2.5 s rules that out as the cause.
      EXPECT_LT(took, slow_answer_delay - 500ms) << "ended by the watch, not by the peer closing";
    } else {
      ASSERT_TRUE(res.ok()) << r.path << ": " << res.error_text();
      EXPECT_EQ(res->status, 200u) << r.path;
    }
  }
}

TEST(HttpClient, ConnectTimeoutCoversTheTlsHandshake) {
  server_options o;
  // The TCP connect succeeds at once, so the limit is tested against the handshake that follows
  // it.
  o.silent = true;
  test_server server(o);
  auto opts = pinned_to(server.fingerprint());
  opts.connect_timeout = 300ms;
  http::client c(opts);
  auto start = std::chrono::steady_clock::now();
  auto res = get(c, server.url("/echo"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error_text(), http::sending_error_text(server.url("/echo")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, ConnectionRefused) {
  unsigned short port = 0;
  {
    // Lets the kernel pick a free port and closes the acceptor at the end of the block, which
    // leaves a port number with no listener behind it.
    tcp::acceptor probe(runtime::io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  http::client c(accept_any());
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/pake/start";
  auto res = get(c, url);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error_text(), "error sending request for url (" + url + ")");
}

TEST(HttpClient, MalformedRequestsAreBuilderErrors) {
  http::client c(accept_any());
  // One defect per URL: wrong scheme, no host, port too large or zero, a space, user information,
  // a bad address, line breaks, an unclosed bracket. The line-break case would otherwise add a
  // header of its own to the request.
  const char* urls[] = {
      "http://127.0.0.1:8787/x",   "https://",
      "https://127.0.0.1:99999/x", "https://127.0.0.1:0/x",
      "https://127.0.0.1:1/a b",   "https://user@127.0.0.1:1/x",
      "https://300.1.1.1/x",       "https://127.0.0.1:1/x\r\nX-Injected: 1",
      "https://exa mple/x",        "https://[::1/x",
  };
  for (const char* url : urls) {
    auto res = get(c, url);
    ASSERT_FALSE(res.ok()) << url;
    // The text differs from the sending error, which shows that the request was rejected while it
    // was being built and not by a failed connection.
    EXPECT_EQ(res.error_text(), "builder error for url (" + std::string(url) + ")");
  }
  const std::string url = "https://127.0.0.1:1/x";
  http::client_request bad_header;
  bad_header.url = url;
  bad_header.headers.emplace_back("x-zelk-token", "a\r\nX-Injected: 1");
  http::client_request bad_name;
  bad_name.url = url;
  bad_name.headers.emplace_back("x zelk", "a");
  http::client_request bad_method;
  bad_method.url = url;
  bad_method.method = "GE T";
  // The URL is valid in all three, so the header value, the header name or the method must be what
  // is rejected.
  for (auto* req : {&bad_header, &bad_name, &bad_method}) {
    auto res = block_on(c.send(std::move(*req)));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error_text(), "builder error for url (" + url + ")");
  }
}

// Atomic counters, because the tasks may finish at the same time.
struct parallel_outcome {
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
};

task<void> fetch_one(http::client* c, std::string url, parallel_outcome* out) {
  http::client_request req;
  req.url = std::move(url);
  auto res = co_await c->send(std::move(req));
  // The response is looked at after ok() has passed, since a failed result holds none.
  if (res.ok() && res->status == 200 && line_of(res->body, "tls") == "TLSv1.3")
    ++out->ok;
  else
    ++out->failed;
}

TEST(HttpClient, OneClientServesManyTasksAtOnce) {
  test_server server;
  http::client c(pinned_to(server.fingerprint()));
  constexpr int tasks = 24;
  parallel_outcome out;
  std::vector<runtime::task_handle> handles;
  // All tasks are started before the first join, so their requests can overlap on the one client.
  for (int i = 0; i < tasks; ++i) handles.push_back(runtime::spawn(fetch_one(&c, server.url("/echo"), &out)));
  // Joining them all keeps the client and the counters alive for as long as a task uses them, and
  // makes the totals final.
  for (auto& h : handles) block_on(h.join());
  EXPECT_EQ(out.ok.load(), tasks);
  EXPECT_EQ(out.failed.load(), 0);
}

}  // namespace
