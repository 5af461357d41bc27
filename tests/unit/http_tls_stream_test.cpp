// The memory-BIO TLS stream against OpenSSL's own blocking client and server on 127.0.0.1: bulk data both ways,
// bounded writes, close_notify, a cut connection, a key update mid-stream and a peer that stops reading.
#include "http/tls_stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using zelk::http::tls_stream;
using zelk::runtime::task;
using zelk::runtime::use_tuple;
using namespace std::chrono_literals;

// Runs tls_stream in a coroutine on the runtime while openssl_peer drives the other end of the
// same loopback connection from its own thread. Both ends have to run at once, because a handshake
// or a large transfer needs answers from the other side. A typical test makes the contexts,
// connects the pair, starts the peer thread, waits in block_on for the coroutine's
// exchange_result, joins the thread and then compares the bytes. The peer's received data comes
// back through a promise. The order of reads and writes in a coroutine mirrors the order in its
// peer's lambda, so a change to one usually needs a change to the other.
constexpr std::size_t mib = 1024 * 1024;

// Makes repeatable test bytes: with seed 1 the first three are 1, 132 and 7 (263 & 255). i * 131
// alone would repeat after 256 bytes; the i / 4099 term shifts the sequence as it goes on, so
// lost, doubled or swapped blocks show up in a comparison. Different small seeds keep the two
// directions apart.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099 + seed) & 0xff);
  return s;
}

// One self-signed P-256 identity shared by both ends of every test.
struct identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // X.509 versions are stored counting from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so the certificate is already in force when the
    // first handshake checks the time.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This points into the certificate itself, so the entry added below changes the subject in
    // place and the name must not be freed separately.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // The signature covers the fields set above, so signing has to come last; a later change to
    // the certificate would make it invalid.
    X509_sign(cert, key, EVP_sha256());
  }
  ~identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Built on first use and kept until the program exits. The initialization of a local static is
// thread-safe, and the contexts share this one key and certificate.
const identity& test_identity() {
  static identity id;
  return id;
}

// The caller owns the returned context and hands it to a ctx_holder, which frees it. The context
// takes its own references to the certificate and key.
SSL_CTX* server_context() {
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_use_certificate(c, test_identity().cert);
  SSL_CTX_use_PrivateKey(c, test_identity().key);
  return c;
}

SSL_CTX* client_context() {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  // The peer's certificate is self-signed and no trust store is set up here, so verification is
  // off to let the handshake finish.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  return c;
}

struct ctx_holder {
  SSL_CTX* ctx;
  ~ctx_holder() { SSL_CTX_free(ctx); }
};

// OpenSSL's own end, on a thread of its own with a blocking socket.
class openssl_peer {
 public:
  // Takes over the descriptor, which the destructor closes. The accept or connect state must be
  // set before handshake(), because SSL_do_handshake needs to know which side it plays.
  openssl_peer(int fd, SSL_CTX* ctx, bool server) : fd_(fd), ssl_(SSL_new(ctx)) {
    SSL_set_fd(ssl_, fd_);
    if (server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  ~openssl_peer() {
    SSL_free(ssl_);
    // SSL_set_fd attaches the socket without handing over its ownership, so SSL_free leaves it
    // open and it is closed here.
    if (fd_ >= 0) ::close(fd_);
  }
  bool handshake() { return SSL_do_handshake(ssl_) == 1; }
  bool write(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) != 1) return false;
      done += n;
    }
    return true;
  }
  // Returns fewer than n bytes if the stream ends or fails first, so callers notice a broken
  // transfer as a mismatch in the compared data.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, out.data() + done, n - done, &got) != 1) break;
      done += got;
    }
    out.resize(done);
    return out;
  }
  // Reads until close_notify or failure; answers whether the close was clean.
  bool read_to_close() {
    char buf[4096];
    std::size_t got = 0;
    while (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
    }
    // SSL_read_ex reports failure as 0, which is the value passed on here. SSL_ERROR_ZERO_RETURN
    // means a close_notify arrived; a connection that just ended gives another error.
    return SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
  }
  // Sends our closing alert and doesn't wait for the other side's; tests that need that one call
  // read_to_close().
  void close_notify() { SSL_shutdown(ssl_); }
  // Ends the TCP connection in both directions without a TLS closing alert. The descriptor stays
  // open until the destructor closes it.
  void cut() {
    ::shutdown(fd_, SHUT_RDWR);
  }
  // Only schedules the update; it goes out with the next write. The REQUESTED flag asks the other
  // side to change its sending keys too.
  bool key_update() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }

 private:
  int fd_;
  SSL* ssl_;
};

// A connected pair on loopback: our socket (made on the given executor) and a blocking file descriptor.
std::pair<tcp::socket, int> connected_pair(const asio::any_io_executor& ex) {
  // Port 0 lets the kernel pick a free port, which is read back below, so parallel test runs don't
  // collide.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(acceptor.local_endpoint().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection into the listening queue, so one thread can call the
  // blocking connect first and accept afterwards without a deadlock.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
  tcp::socket ours = acceptor.accept();
  return {std::move(ours), fd};
}

// Counts what is already in out towards n, so a second call can continue an earlier read. On an
// error the bytes received so far stay in out, which the end-of-stream tests rely on.
task<error_code> read_exactly(tls_stream& s, std::string& out, std::size_t n, std::size_t piece) {
  std::vector<char> buf(piece);
  while (out.size() < n) {
    std::size_t want = std::min(piece, n - out.size());
    auto [ec, got] = co_await s.async_read_some(asio::buffer(buf.data(), want), use_tuple);
    if (ec) co_return ec;
    out.append(buf.data(), got);
  }
  co_return error_code{};
}

// Each pass offers all that is left and moves on by what was taken. The checks require progress,
// and no more than one batch per call; calls, if given, counts the writes.
task<error_code> write_all(tls_stream& s, const std::string& data, std::size_t* calls = nullptr) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto [ec, n] = co_await s.async_write_some(asio::buffer(data.data() + done, data.size() - done), use_tuple);
    if (ec) co_return ec;
    EXPECT_LE(n, zelk::http::tls_write_batch);
    EXPECT_GT(n, 0u);
    done += n;
    if (calls) ++*calls;
  }
  co_return error_code{};
}

struct exchange_result {
  std::string received;
  error_code ec;
  std::size_t write_calls = 0;
};

// The socket and the outgoing data are taken by value, so they live in the coroutine's own frame
// across suspensions. It reads all input before it writes, matching a peer that writes first and
// then reads.
task<exchange_result> serve_bulk(tls_stream::role role, SSL_CTX* ctx, tcp::socket sock, std::size_t in_size,
                                 std::string out) {
  exchange_result r;
  tls_stream s(beast::tcp_stream(std::move(sock)), ctx);
  if ((r.ec = co_await s.handshake(role))) co_return r;
  if ((r.ec = co_await read_exactly(s, r.received, in_size, mib))) co_return r;
  if ((r.ec = co_await write_all(s, out, &r.write_calls))) co_return r;
  r.ec = co_await s.shutdown();
  co_return r;
}

void bulk_both_ways(bool ours_is_server) {
  ctx_holder ours{ours_is_server ? server_context() : client_context()};
  ctx_holder theirs{ours_is_server ? client_context() : server_context()};
  // The odd tails of 123 and 7 bytes make both transfers end in a partly filled piece.
  const std::string up = pattern(24 * mib + 123, 1), down = pattern(40 * mib + 7, 2);
  auto strand = asio::make_strand(zelk::runtime::io());
  auto [sock, fd] = connected_pair(strand);
  std::promise<std::string> peer_got;
  std::thread peer([&, fd = fd] {
    openssl_peer p(fd, theirs.ctx, !ours_is_server);
    // Each way out of the lambda sets the promise; otherwise the get() after the join would wait
    // forever. The empty string then fails the comparison.
    if (!p.handshake() || !p.write(up)) return peer_got.set_value("");
    std::string back = p.read(down.size());
    p.read_to_close();
    p.close_notify();
    peer_got.set_value(std::move(back));
  });
  auto role = ours_is_server ? tls_stream::role::server : tls_stream::role::client;
  auto r = zelk::runtime::block_on(serve_bulk(role, ours.ctx, std::move(sock), up.size(), down));
  peer.join();
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_TRUE(r.received == up);
  EXPECT_TRUE(peer_got.get_future().get() == down);
  // Every write took a whole batch: no 16 KiB or 64 KiB steps.
  EXPECT_EQ(r.write_calls, (down.size() + zelk::http::tls_write_batch - 1) / zelk::http::tls_write_batch);
}

TEST(TlsStream, BulkDataBothWaysAsServer) { bulk_both_ways(true); }
TEST(TlsStream, BulkDataBothWaysAsClient) { bulk_both_ways(false); }

// Our end gives its buffers back between reads of odd sizes, while records and plain text still wait inside
// TLS, and after bulk both ways; then it waits for the peer without buffers. No byte may be lost or changed.
task<exchange_result> release_between_reads(SSL_CTX* ctx, tcp::socket sock, std::size_t size, std::string out,
                                            std::size_t last_size) {
  exchange_result r;
  tls_stream s(beast::tcp_stream(std::move(sock)), ctx);
  if ((r.ec = co_await s.handshake(tls_stream::role::server))) co_return r;
  s.release_buffers();
  // The peer sleeps after its handshake, so this wait normally begins with no application data
  // there and the buffers already given back.
  if ((r.ec = co_await s.wait_readable())) co_return r;
  // Not a multiple of the 16 KiB a TLS record can carry: a full read covers six such records and
  // 1699 bytes of a seventh, so plain text is left over when the buffers are released.
  std::vector<char> buf(100'003);
  while (r.received.size() < size) {
    auto want = std::min(buf.size(), size - r.received.size());
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), use_tuple);
    if ((r.ec = ec)) co_return r;
    r.received.append(buf.data(), n);
    s.release_buffers();
  }
  if ((r.ec = co_await write_all(s, out))) co_return r;
  s.release_buffers();
  if ((r.ec = co_await s.wait_readable())) co_return r;
  // The target is the combined size because received already holds the first size bytes. Pieces of
  // 7 bytes take at least 111 reads for the last 777, many of them served from one decrypted
  // record.
  if ((r.ec = co_await read_exactly(s, r.received, size + last_size, 7))) co_return r;
  if ((r.ec = co_await write_all(s, "done"))) co_return r;
  r.ec = co_await s.shutdown();
  co_return r;
}

TEST(TlsStream, BuffersGivenBackWhileDataWaitsKeepEveryByte) {
  ctx_holder ours{server_context()}, theirs{client_context()};
  auto strand = asio::make_strand(zelk::runtime::io());
  auto [sock, fd] = connected_pair(strand);
  const std::string up = pattern(9 * mib + 11, 9), down = pattern(5 * mib + 3, 10), last = pattern(777, 11);
  std::promise<std::string> peer_got;
  std::thread peer([&, fd = fd] {
    openssl_peer p(fd, theirs.ctx, false);
    if (!p.handshake()) return peer_got.set_value("");
    std::this_thread::sleep_for(100ms);  // our end is waiting without buffers by now
    if (!p.write(up)) return peer_got.set_value("");
    std::string back = p.read(down.size());
    // Gives our end time to finish writing, release its buffers and wait again before the last
    // bytes come.
    std::this_thread::sleep_for(100ms);
    if (!p.write(last)) return peer_got.set_value("");
    back += p.read(4);
    p.read_to_close();
    p.close_notify();
    peer_got.set_value(std::move(back));
  });
  auto r = zelk::runtime::block_on(release_between_reads(ours.ctx, std::move(sock), up.size(), down, last.size()));
  peer.join();
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_TRUE(r.received == up + last);
  EXPECT_TRUE(peer_got.get_future().get() == down + "done");
}

task<exchange_result> read_then_expect_end(SSL_CTX* ctx, tcp::socket sock, std::size_t size) {
  exchange_result r;
  tls_stream s(beast::tcp_stream(std::move(sock)), ctx);
  if ((r.ec = co_await s.handshake(tls_stream::role::server))) co_return r;
  // Asks for one byte more than the peer sends, so the read can't finish normally and ec tells how
  // the stream ended.
  r.ec = co_await read_exactly(s, r.received, size + 1, 64 * 1024);
  co_return r;
}

TEST(TlsStream, CloseNotifyEndsTheStreamAsEof) {
  ctx_holder ours{server_context()}, theirs{client_context()};
  auto strand = asio::make_strand(zelk::runtime::io());
  auto [sock, fd] = connected_pair(strand);
  const std::string data = pattern(100000, 3);
  std::thread peer([&, fd = fd] {
    openssl_peer p(fd, theirs.ctx, false);
    if (p.handshake() && p.write(data)) p.close_notify();
    p.read_to_close();
  });
  auto r = zelk::runtime::block_on(read_then_expect_end(ours.ctx, std::move(sock), data.size()));
  peer.join();
  EXPECT_EQ(r.ec, asio::error::eof);
  EXPECT_TRUE(r.received == data);
}

TEST(TlsStream, ConnectionCutWithoutCloseNotifyIsTruncation) {
  ctx_holder ours{server_context()}, theirs{client_context()};
  auto strand = asio::make_strand(zelk::runtime::io());
  auto [sock, fd] = connected_pair(strand);
  const std::string data = pattern(5000, 4);
  std::thread peer([&, fd = fd] {
    openssl_peer p(fd, theirs.ctx, false);
    // The data is written before the cut, so it can still be delivered; the test expects all 5000
    // bytes and then the truncation error.
    if (p.handshake() && p.write(data)) p.cut();
  });
  auto r = zelk::runtime::block_on(read_then_expect_end(ours.ctx, std::move(sock), data.size()));
  peer.join();
  EXPECT_EQ(r.ec, asio::ssl::error::stream_truncated);
  EXPECT_TRUE(r.received == data);
}

task<exchange_result> read_sync_then_async(SSL_CTX* ctx, tcp::socket sock, std::size_t size, std::string out) {
  exchange_result r;
  tls_stream s(beast::tcp_stream(std::move(sock)), ctx);
  if ((r.ec = co_await s.handshake(tls_stream::role::server))) co_return r;
  // Nothing sent yet by the peer beyond the handshake: a synchronous read must not wait.
  std::vector<char> buf(mib);
  error_code ec;
  // The peer's first bytes may already be there; only an empty socket must say would_block.
  std::size_t got = s.read_some(asio::buffer(buf), ec);
  if (ec) {
    EXPECT_EQ(ec, asio::error::would_block);
  }
  r.received.append(buf.data(), got);
  while (r.received.size() < size) {
    got = s.read_some(asio::buffer(buf), ec);
    // An empty socket is no failure here: the coroutine waits in one asynchronous read and then
    // goes back to synchronous ones. Other errors end the exchange.
    if (ec == asio::error::would_block) {
      auto [aec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if ((r.ec = aec)) co_return r;
      r.received.append(buf.data(), n);
      continue;
    }
    if ((r.ec = ec)) co_return r;
    r.received.append(buf.data(), got);
  }
  if ((r.ec = co_await write_all(s, out))) co_return r;
  r.ec = co_await s.shutdown();
  co_return r;
}

// A key update asks for one in return: ours goes out from inside reads, and both directions stay readable.
TEST(TlsStream, KeyUpdateInTheMiddleOfAnUpload) {
  ctx_holder ours{server_context()}, theirs{client_context()};
  auto strand = asio::make_strand(zelk::runtime::io());
  auto [sock, fd] = connected_pair(strand);
  const std::string first = pattern(6 * mib, 5), second = pattern(6 * mib + 1, 6), back = pattern(3 * mib, 7);
  std::promise<std::string> peer_got;
  std::thread peer([&, fd = fd] {
    openssl_peer p(fd, theirs.ctx, false);
    // The update sits between two 6 MiB writes, so our end has to switch its reading keys while
    // the upload is under way.
    if (!p.handshake() || !p.write(first) || !p.key_update() || !p.write(second)) return peer_got.set_value("");
    std::string got = p.read(back.size());
    p.read_to_close();
    p.close_notify();
    peer_got.set_value(std::move(got));
  });
  auto r = zelk::runtime::block_on(read_sync_then_async(ours.ctx, std::move(sock), first.size() + second.size(), back));
  peer.join();
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_TRUE(r.received == first + second);
  EXPECT_TRUE(peer_got.get_future().get() == back);
}

task<exchange_result> write_until_stuck(SSL_CTX* ctx, tcp::socket sock) {
  exchange_result r;
  tls_stream s(beast::tcp_stream(std::move(sock)), ctx);
  if ((r.ec = co_await s.handshake(tls_stream::role::server))) co_return r;
  const std::string data = pattern(4 * mib, 8);
  for (int i = 0; i < 1000; ++i) {
    // Set anew before each write, so the 500 ms limit applies to a single write and not to the
    // whole loop.
    s.next_layer().expires_after(500ms);
    auto [ec, n] = co_await s.async_write_some(asio::buffer(data), use_tuple);
    if (ec) {
      r.ec = ec;
      break;
    }
    // Here the field adds up bytes taken, not calls; the test compares it with the 1000 rounds of
    // 4 MiB offered.
    r.write_calls += n;
  }
  co_return r;
}

TEST(TlsStream, PeerThatStopsReadingEndsTheWriteAtItsDeadline) {
  ctx_holder ours{server_context()}, theirs{client_context()};
  auto strand = asio::make_strand(zelk::runtime::io());
  auto [sock, fd] = connected_pair(strand);
  std::promise<void> release;
  std::thread peer([&, fd = fd] {
    openssl_peer p(fd, theirs.ctx, false);
    p.handshake();
    // Keeps the peer's socket open without reading. If the thread ended here, the closed
    // connection could end our write before its deadline did.
    release.get_future().wait();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = zelk::runtime::block_on(write_until_stuck(ours.ctx, std::move(sock)));
  // Must come before the join, since the peer thread is waiting for it.
  release.set_value();
  peer.join();
  EXPECT_EQ(r.ec, beast::error::timeout) << r.ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The kernel's buffers took some, never everything.
  EXPECT_LT(r.write_calls, 1000u * 4 * mib);
}

task<error_code> handshake_only(tls_stream::role role, SSL_CTX* ctx, tcp::socket sock) {
  tls_stream s(beast::tcp_stream(std::move(sock)), ctx);
  co_return co_await s.handshake(role);
}

task<bool> nodelay_after_handshake(SSL_CTX* ctx, tcp::socket sock) {
  tls_stream s(beast::tcp_stream(std::move(sock)), ctx);
  // A failed handshake also answers false, so the test can't pass without one that completed.
  if (co_await s.handshake(tls_stream::role::server)) co_return false;
  tcp::no_delay opt;
  s.next_layer().socket().get_option(opt);
  co_return opt.value();
}

// A request's header and body leave in two writes: with Nagle on, the body would wait for the peer's
// delayed acknowledgement.
TEST(TlsStream, HandshakeTurnsNagleOff) {
  ctx_holder ours{server_context()}, theirs{client_context()};
  auto strand = asio::make_strand(zelk::runtime::io());
  auto [sock, fd] = connected_pair(strand);
  std::thread peer([&, fd = fd] {
    openssl_peer p(fd, theirs.ctx, false);
    p.handshake();
  });
  bool nodelay = zelk::runtime::block_on(nodelay_after_handshake(ours.ctx, std::move(sock)));
  peer.join();
  EXPECT_TRUE(nodelay);
}

TEST(TlsStream, HandshakeFailureIsReported) {
  // Our client insists on TLS 1.3; a peer that speaks at most TLS 1.2 is refused.
  ctx_holder ours{client_context()};
  ctx_holder theirs{server_context()};
  // server_context() set the minimum to TLS 1.3, so it has to come down as well for the range to
  // hold TLS 1.2.
  SSL_CTX_set_min_proto_version(theirs.ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(theirs.ctx, TLS1_2_VERSION);
  auto strand = asio::make_strand(zelk::runtime::io());
  auto [sock, fd] = connected_pair(strand);
  std::thread peer([&, fd = fd] {
    openssl_peer p(fd, theirs.ctx, true);
    p.handshake();
  });
  auto ec = zelk::runtime::block_on(handshake_only(tls_stream::role::client, ours.ctx, std::move(sock)));
  peer.join();
  EXPECT_TRUE(ec);
}

}  // namespace
