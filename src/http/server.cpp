// The HTTPS serving loop: TLS set-up, one task per connection, routing, body limits and streamed bodies.
#include "http/server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <exception>
#include <list>
#include <mutex>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/alpn.hpp"
#include "http/status.hpp"
#include "http/tls_stream.hpp"
#include "runtime/log.hpp"
#include "runtime/memory_trim.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using runtime::use_tuple;

namespace {

constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t read_buffer_size = 256 * 1024;
constexpr std::size_t whole_body_piece = 64 * 1024;
// A streamed answer's body leaves in pieces of this size, each in one TLS write.
constexpr std::size_t stream_piece = tls_write_batch;
// Unread request bodies up to this size are skipped so the connection can stay open.
constexpr std::uint64_t drain_limit = 64 * 1024;
// How long draining waits for each piece of such a body.
constexpr std::chrono::steady_clock::duration drain_piece_limit = std::chrono::seconds(10);
constexpr std::string_view body_limit_text = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view body_failed_prefix = "Failed to buffer the request body: ";
constexpr std::string_view internal_error_text = "Internal error";
constexpr auto tls_shutdown_limit = std::chrono::seconds(2);
// Descriptors kept free for files, pipes and the listener itself when the total of connections is derived
// from the descriptor limit.
constexpr std::size_t descriptor_reserve = 128;
// TLS 1.2 only with forward secrecy and an AEAD; TLS 1.3 keeps its own (AEAD-only) defaults.
constexpr const char* tls12_cipher_list =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls_groups = "X25519:P-256:P-384";

std::string openssl_error_text(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                  void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, alpn_http11, alpn_http11_size, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // only http/1.1 is spoken here
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

result<std::shared_ptr<ssl::context>> make_tls_context(const tls_identity& id) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(c, tls12_cipher_list) != 1 || SSL_CTX_set1_groups_list(c, tls_groups) != 1)
    return fail(openssl_error_text("the cipher suites were refused"));
  const auto* cp = reinterpret_cast<const unsigned char*>(id.cert_der.data());
  X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(id.cert_der.size()));
  if (!cert) return fail(openssl_error_text("invalid certificate"));
  const auto* kp = reinterpret_cast<const unsigned char*>(id.key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(id.key_der.size()));
  if (!key) {
    X509_free(cert);
    return fail(openssl_error_text("invalid private key"));
  }
  bool ok = SSL_CTX_use_certificate(c, cert) == 1 && SSL_CTX_use_PrivateKey(c, key) == 1 &&
            SSL_CTX_check_private_key(c) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return fail(openssl_error_text("the private key does not match the certificate"));
  SSL_CTX_set_alpn_select_cb(c, select_http11, nullptr);
  return ctx;
}


// Ends a body read that waits too long by cancelling it, leaving the connection open so that the route's
// answer (408) can still be written; a stream timeout would close the socket with it.
class idle_watch {
 public:
  explicit idle_watch(const asio::any_io_executor& ex) : state_(std::make_shared<state>(ex)) {}
  ~idle_watch() { disarm(); }
  idle_watch(const idle_watch&) = delete;
  idle_watch& operator=(const idle_watch&) = delete;

  void arm(std::chrono::steady_clock::duration limit, tcp::socket& socket) {
    auto st = state_;
    st->fired = false;
    st->socket = &socket;
    std::uint64_t generation = ++st->generation;
    st->timer.expires_after(limit);
    // The state outlives this object in the handler, which may already be queued when the read ends.
    st->timer.async_wait([st, generation](const boost::system::error_code& ec) {
      if (ec || generation != st->generation || !st->socket) return;
      st->fired = true;
      boost::system::error_code ignored;
      st->socket->cancel(ignored);
    });
  }
  // Answers whether the limit ended the read.
  bool disarm() {
    ++state_->generation;
    state_->socket = nullptr;
    state_->timer.cancel();
    return state_->fired;
  }

 private:
  struct state {
    explicit state(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::uint64_t generation = 0;
    tcp::socket* socket = nullptr;
    bool fired = false;
  };
  std::shared_ptr<state> state_;
};

class connection_request final : public request {
 public:
  connection_request(tls_stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
                     std::uint64_t body_limit, std::uint64_t whole_limit, std::chrono::steady_clock::duration whole_idle,
                     std::string remote, const server_limits& limits)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        body_limit_(body_limit),
        whole_limit_(whole_limit),
        whole_idle_(whole_idle),
        whole_time_(limits.whole_body_time),
        remote_(std::move(remote)),
        bodies_(limits.bodies ? *limits.bodies : whole_body_budget()),
        body_wait_(limits.body_wait),
        watch_(stream.get_executor()) {
    std::string_view target(parser_.get().target().data(), parser_.get().target().size());
    auto q = target.find('?');
    path_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) query_ = std::string(target.substr(q + 1));
    method_ = std::string(parser_.get().method_string());
  }

  std::string_view method_name() const override { return method_; }
  std::string_view path() const override { return path_; }
  std::string_view query() const override { return query_; }
  std::optional<std::string_view> header(std::string_view name) const override {
    auto it = parser_.get().find(beast::string_view(name.data(), name.size()));
    if (it == parser_.get().end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }
  std::optional<std::uint64_t> content_length() const override {
    auto n = parser_.content_length();
    if (!n) return std::nullopt;
    return *n;
  }
  std::string remote_endpoint() const override { return remote_; }

  runtime::task<result<std::string>> read_body() override {
    if (mode_ == body_mode::undecided) mode_ = body_mode::parsed;
    std::string body;
    // Refused before "100 Continue" is sent, so a client that waits for it sends nothing.
    if (auto n = parser_.content_length(); n && *n > whole_limit_) {
      must_close_ = true;
      co_return fail(error_kind::too_large, std::string(body_limit_text));
    }
    // Room is found before "100 Continue" invites the body; held until this request has been answered.
    const std::uint64_t expected = parser_.content_length().value_or(whole_limit_);
    if (expected > budget_free_body_bytes && !room_) {
      room_ = co_await bodies_.reserve(expected, body_wait_);
      if (!room_) {
        must_close_ = true;
        co_return fail(error_kind::unavailable, std::string(server_busy_text));
      }
    }
    if (auto n = parser_.content_length()) body.reserve(static_cast<std::size_t>(*n));
    std::vector<char> piece(whole_body_piece);
    const auto deadline = std::chrono::steady_clock::now() + whole_time_;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      body_piece got{body_piece::idle_timeout};
      // Not a conditional expression: g++ 12 destroys a co_await's value in one twice.
      if (left > left.zero()) got = co_await read_piece(std::span<char>(piece), std::min(whole_idle_, left));
      if (got.what == body_piece::end) break;
      if (got.what == body_piece::too_large || (got.what == body_piece::data && body.size() + got.size > whole_limit_)) {
        must_close_ = true;
        co_return fail(error_kind::too_large, std::string(body_limit_text));
      }
      if (got.what == body_piece::idle_timeout) {
        must_close_ = true;
        co_return fail(error_kind::invalid, std::string(body_failed_prefix) + "timed out");
      }
      if (got.what != body_piece::data)
        co_return fail(error_kind::invalid, std::string(body_failed_prefix) + got.error);
      body.append(piece.data(), got.size);
    }
    co_return body;
  }

  runtime::task<body_piece> read_some(std::span<char> buffer, std::chrono::steady_clock::duration idle) override {
    // A streamed body of announced length is read straight into the caller's buffer, past the parser.
    if (mode_ == body_mode::undecided) {
      auto n = parser_.content_length();
      mode_ = n && *n <= body_limit_ && !parser_.is_done() ? body_mode::direct : body_mode::parsed;
    }
    return read_piece(buffer, idle);
  }

  bool body_done() const { return mode_ == body_mode::direct ? direct_left() == 0 : parser_.is_done(); }
  bool must_close() const { return must_close_; }
  void force_close() { must_close_ = true; }
  bool is_head() const { return method_ == "HEAD"; }

  // Skips a small unread body so the connection can carry the next request.
  runtime::task<void> drain() {
    if (body_done() || must_close_) co_return;
    auto n = parser_.content_length();
    if (!n || *n - consumed_ > drain_limit || !continue_sent_and_allowed()) {
      must_close_ = true;
      co_return;
    }
    std::vector<char> sink(static_cast<std::size_t>(std::min<std::uint64_t>(drain_limit, whole_body_piece)));
    const auto deadline = std::chrono::steady_clock::now() + whole_time_;
    while (!body_done()) {
      auto left = deadline - std::chrono::steady_clock::now();
      body_piece got{body_piece::idle_timeout};
      if (left > left.zero()) got = co_await read_piece(std::span<char>(sink), std::min(drain_piece_limit, left));
      if (got.what != body_piece::data && got.what != body_piece::end) {
        must_close_ = true;
        co_return;
      }
      if (got.what == body_piece::end) break;
    }
  }

 private:
  // A client that waits for "100 Continue" has sent no body yet: nothing to drain, but we must not wait for it.
  bool continue_sent_and_allowed() const { return !expects_continue() || continue_sent_; }
  bool expects_continue() const {
    auto it = parser_.get().find(bhttp::field::expect);
    return it != parser_.get().end() && beast::iequals(it->value(), "100-continue");
  }

  runtime::task<body_piece> read_piece(std::span<char> buffer, std::chrono::steady_clock::duration idle) {
    if (body_done()) co_return body_piece{body_piece::end};
    if (expects_continue() && !continue_sent_) {
      continue_sent_ = true;
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      auto [ec, n] = co_await bhttp::async_write(stream_, cont, use_tuple);
      if (ec) {
        must_close_ = true;
        co_return body_piece{body_piece::failed, 0, ec.message()};
      }
    }
    if (mode_ == body_mode::direct) co_return co_await read_direct(buffer, idle);
    auto& tcp = beast::get_lowest_layer(stream_);
    // What the socket and TLS already hold is taken without a trip through the scheduler: every
    // asynchronous completion costs a thread hand-off, and a body arrives as one 16 KiB record at a time.
    if (std::size_t got = read_ready(buffer); got > 0) {
      consumed_ += got;
      co_return body_piece{body_piece::data, got};
    }
    if (parser_.is_done()) co_return body_piece{body_piece::end};
    for (;;) {
      auto& body = parser_.get().body();
      body.data = buffer.data();
      body.size = buffer.size();
      watch_.arm(idle, tcp.socket());
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, use_tuple);
      bool timed_out = watch_.disarm();
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = buffer.size() - parser_.get().body().size;
      if (timed_out && ec == asio::error::operation_aborted) {
        must_close_ = true;
        co_return body_piece{body_piece::idle_timeout};
      }
      if (ec == bhttp::error::body_limit) {
        must_close_ = true;
        co_return body_piece{body_piece::too_large};
      }
      if (ec) {
        must_close_ = true;
        co_return body_piece{body_piece::failed, 0, ec.message()};
      }
      consumed_ += got;
      if (got > 0) co_return body_piece{body_piece::data, got};
      if (parser_.is_done()) co_return body_piece{body_piece::end};
    }
  }

  std::uint64_t direct_left() const { return *parser_.content_length() - consumed_; }

  // The body's bytes already read with the header, then what TLS and the socket hold, never past the body's end
  // (the next request's bytes stay for its parser) and never waiting; a failure is left for the async read.
  std::size_t read_direct_ready(std::span<char> buffer) {
    std::size_t filled = std::min<std::size_t>(buffer.size(), buffer_.size());
    if (filled > 0) {
      asio::buffer_copy(asio::buffer(buffer.data(), filled), buffer_.data());
      buffer_.consume(filled);
    }
    while (filled < buffer.size()) {
      boost::system::error_code ec;
      std::size_t got = stream_.read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled), ec);
      filled += got;
      if (ec || got == 0) break;
    }
    return filled;
  }

  runtime::task<body_piece> read_direct(std::span<char> buffer, std::chrono::steady_clock::duration idle) {
    buffer = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), direct_left())));
    std::size_t got = read_direct_ready(buffer);
    if (got == 0) {
      auto& tcp = beast::get_lowest_layer(stream_);
      watch_.arm(idle, tcp.socket());
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
      bool timed_out = watch_.disarm();
      if (timed_out && ec == asio::error::operation_aborted) {
        must_close_ = true;
        co_return body_piece{body_piece::idle_timeout};
      }
      if (ec) {
        must_close_ = true;
        // The body ended before its announced length, as the parser would say it.
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
        co_return body_piece{body_piece::failed, 0, ec.message()};
      }
      got = n;
      // Whatever came with it is taken too, so pieces stay large while data flows.
      if (got < buffer.size()) got += read_direct_ready(buffer.subspan(got));
    }
    consumed_ += got;
    co_return body_piece{body_piece::data, got};
  }

  // Fills the buffer with what can be read at once, never waiting; a failure is left for the async read.
  std::size_t read_ready(std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size() && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buffer.data() + filled;
      body.size = buffer.size() - filled;
      beast::error_code ec;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = buffer.size() - filled - parser_.get().body().size;
      filled += got;
      if (ec || got == 0) break;
    }
    return filled;
  }

  tls_stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  // How the body is read: through the parser, or (a streamed body of announced length) straight from the stream.
  enum class body_mode { undecided, parsed, direct } mode_ = body_mode::undecided;
  std::uint64_t body_limit_;
  std::uint64_t whole_limit_;
  std::chrono::steady_clock::duration whole_idle_;
  std::chrono::steady_clock::duration whole_time_;  // the whole body's, and a drained one's, in all
  std::string remote_;
  std::string method_, path_, query_;
  body_budget& bodies_;
  std::chrono::steady_clock::duration body_wait_;
  std::optional<body_budget::reservation> room_;
  std::uint64_t consumed_ = 0;
  bool continue_sent_ = false;
  bool must_close_ = false;
  idle_watch watch_;
};

template <class Message>
void fill_header(Message& m, const response& r, bool keep_alive) {
  m.result(r.status);
  m.version(11);
  if (!r.content_type.empty()) m.set(bhttp::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) m.insert(beast::string_view(k), beast::string_view(v));
  m.keep_alive(keep_alive);
}

// Asks the source for the body's next piece, never for more than the announced length: 0 once it is
// reached, nothing when the source fails or ends early, as the announced length then cannot be met.
runtime::task<std::optional<std::size_t>> next_stream_piece(const body_source& source, std::vector<char>& piece,
                                                            std::uint64_t left) {
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
  if (want == 0) co_return std::size_t{0};
  auto got = co_await source(std::span<char>(piece.data(), want));
  if (!got || *got == 0 || *got > want) co_return std::nullopt;
  co_return *got;
}

runtime::task<boost::system::error_code> write_piece(tls_stream& stream, const std::vector<char>& piece, std::size_t size) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece.data(), size), whole_transfer{}, use_tuple);
  co_return ec;
}

// The body of a streamed answer: each piece leaves in one large TLS write while the source reads the next one.
runtime::task<bool> write_stream_body(tls_stream& stream, const response& r) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<char> current(stream_piece), next(stream_piece);
  std::uint64_t left = r.stream_length;
  auto first = co_await next_stream_piece(r.stream, current, left);
  if (!first) co_return false;  // the source failed: the answer cannot be completed
  std::size_t size = *first;
  while (size > 0) {
    left -= size;
    auto [read, written] = co_await (next_stream_piece(r.stream, next, left) && write_piece(stream, current, size));
    if (written || !read) co_return false;
    std::swap(current, next);
    size = *read;
  }
  co_return true;
}

runtime::task<bool> write_response(tls_stream& stream, response r, bool head, bool keep_alive) {
  if (r.stream && !head) {
    bhttp::response<bhttp::empty_body> res;
    fill_header(res, r, keep_alive);
    // A handler may list the length among its headers to fix their order; only the announced value stands.
    auto listed = res.find(bhttp::field::content_length);
    if (listed == res.end() || listed->value() != std::to_string(r.stream_length)) res.content_length(r.stream_length);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    sr.split(true);
    auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    if (hec) co_return false;
    co_return co_await write_stream_body(stream, r);
  }
  if (head) {
    bhttp::response<bhttp::empty_body> res;
    fill_header(res, r, keep_alive);
    res.content_length(r.stream ? r.stream_length : r.body.size());
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    sr.split(true);
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    co_return !ec;
  }
  bhttp::response<bhttp::string_body> res;
  fill_header(res, r, keep_alive);
  res.body() = std::move(r.body);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
  co_return !ec;
}

// One served connection as the table sees it.
struct connection_entry {
  explicit connection_entry(std::string a, asio::any_io_executor ex) : address(std::move(a)), strand(std::move(ex)) {}
  const std::string address;
  const asio::any_io_executor strand;
  beast::tcp_stream* stream = nullptr;  // on the strand only: set while the connection can be closed
  // Under the table's lock.
  bool counted = true;  // holds its places; false once it was closed to make room
  bool idle = false;    // waiting for its next request (or its handshake): no request in flight
  std::list<std::shared_ptr<connection_entry>>::iterator idle_at;
};

// Connections held per remote address and in all, and the idle ones, longest idle first; shared by the
// serving loop and every connection task, so connections still running after the loop has ended (a network
// switch) keep being counted.
struct connection_table {
  std::mutex lock;
  std::map<std::string, std::size_t, std::less<>> per_address;
  std::size_t total = 0;
  std::list<std::shared_ptr<connection_entry>> idle;
  std::size_t closed_since_trim = 0;

  // Under the lock.
  void set_idle(const std::shared_ptr<connection_entry>& e) {
    if (!e->counted || e->idle) return;
    e->idle = true;
    e->idle_at = idle.insert(idle.end(), e);
  }
  void set_busy(connection_entry& e) {
    if (!e.idle) return;
    idle.erase(e.idle_at);
    e.idle = false;
  }
  void uncount(connection_entry& e) {
    set_busy(e);
    e.counted = false;
    --total;
    auto it = per_address.find(e.address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  // Closes the longest-idle connection, whose places are free at once; false when none is idle.
  bool evict_one() {
    if (idle.empty()) return false;
    auto victim = idle.front();
    uncount(*victim);
    asio::post(victim->strand, [victim] {
      if (victim->stream) victim->stream->close();
    });
    return true;
  }
};

// Connections closed between two trims of the heap: a burst of them leaves their buffers in the allocator.
constexpr std::size_t closes_per_memory_trim = 64;

// A counted connection; letting go of it frees its place.
class connection_ticket {
 public:
  connection_ticket(std::shared_ptr<connection_table> table, std::shared_ptr<connection_entry> entry)
      : table_(std::move(table)), entry_(std::move(entry)) {}
  connection_ticket(connection_ticket&& o) noexcept = default;
  connection_ticket(const connection_ticket&) = delete;
  connection_ticket& operator=(const connection_ticket&) = delete;
  connection_ticket& operator=(connection_ticket&&) = delete;
  ~connection_ticket() {
    if (!table_) return;
    entry_->stream = nullptr;
    bool trim = false;
    {
      std::lock_guard g(table_->lock);
      if (entry_->counted) table_->uncount(*entry_);
      if (++table_->closed_since_trim >= closes_per_memory_trim) {
        table_->closed_since_trim = 0;
        trim = true;
      }
    }
    if (trim) runtime::trim_freed_memory_soon();
  }

  // On the connection's strand, before its first wait: false when it was already closed to make room.
  bool attach(beast::tcp_stream& stream) {
    entry_->stream = &stream;
    std::lock_guard g(table_->lock);
    return entry_->counted;
  }
  // Waiting for its next request: from now on it may be closed to make room.
  void set_idle() {
    std::lock_guard g(table_->lock);
    table_->set_idle(entry_);
  }
  // A request begins: false when the connection was already closed to make room.
  bool set_busy() {
    std::lock_guard g(table_->lock);
    table_->set_busy(*entry_);
    return entry_->counted;
  }

 private:
  std::shared_ptr<connection_table> table_;
  std::shared_ptr<connection_entry> entry_;
};

std::optional<connection_ticket> admit(const std::shared_ptr<connection_table>& table, const std::string& address,
                                       const asio::any_io_executor& strand, std::size_t per_address,
                                       std::size_t total) {
  std::lock_guard g(table->lock);
  auto mine = table->per_address.find(address);
  if (mine != table->per_address.end() && mine->second >= per_address) return std::nullopt;
  if (table->total >= total && !table->evict_one()) return std::nullopt;
  ++table->per_address[address];
  ++table->total;
  auto entry = std::make_shared<connection_entry>(address, strand);
  // Until its first request a connection holds nothing the client is waiting for.
  table->set_idle(entry);
  return connection_ticket(table, std::move(entry));
}

// Ends the connection. A body that was not read may still be on its way: closing at once would make the
// kernel reset the connection, which can destroy the answer before the client has read it. So the sending
// side is closed first and what still arrives is discarded for a short while.
runtime::task<void> close_connection(tls_stream& stream, bool body_unread, std::chrono::steady_clock::duration linger) {
  auto& tcp = beast::get_lowest_layer(stream);
  if (!body_unread) {
    tcp.expires_after(tls_shutdown_limit);
    co_await stream.shutdown();
    co_return;
  }
  boost::system::error_code ec;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  tcp.expires_after(linger);
  std::vector<char> discard(whole_body_piece);
  for (;;) {
    auto [rec, n] = co_await tcp.async_read_some(asio::buffer(discard), use_tuple);
    if (rec) break;
  }
}

// Reads the next request's header: the connection may sit idle before its first byte, then the header must
// be complete in its own time. A timeout closes the connection.
runtime::task<boost::system::error_code> read_request_header(tls_stream& stream, beast::flat_buffer& buffer,
                                                             bhttp::request_parser<bhttp::buffer_body>& parser,
                                                             const server_limits& limits, connection_ticket& ticket) {
  auto& tcp = beast::get_lowest_layer(stream);
  if (buffer.size() == 0) {
    // Nothing of a next request yet: the connection waits holding no buffers, and may make room for another.
    buffer.shrink_to_fit();
    stream.release_buffers();
    ticket.set_idle();
    tcp.expires_after(limits.keep_alive_idle);
    auto ec = co_await stream.wait_readable();
    if (!ec && !ticket.set_busy()) ec = asio::error::operation_aborted;
    if (!ec) {
      // Same expiry: the time until the first byte of the request counts from the start of the wait.
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(read_buffer_size), use_tuple);
      ec = rec;
      if (!ec) buffer.commit(n);
    }
    if (ec) {
      tcp.expires_never();
      co_return ec;
    }
  }
  tcp.expires_after(limits.header_time);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
  tcp.expires_never();
  co_return ec;
}

// Runs the route's handler; whatever it throws ends this request alone, with one line in the log.
runtime::task<response> run_handler(const handler& h, connection_request& creq) {
  std::string failure;
  try {
    co_return co_await h(creq);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::line("[ZELK HTTP] " + std::string(creq.method_name()) + " " + std::string(creq.path()) +
            " failed: " + failure);
  creq.force_close();
  co_return response(fail(std::string(internal_error_text)));
}

runtime::task<void> serve_connection(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                                     std::shared_ptr<const router> routes, connection_ticket admitted,
                                     server_limits limits, std::string remote) {
  tls_stream stream(beast::tcp_stream(std::move(socket)), tls->native_handle());
  // Made after the stream, so it lets go of it before the stream goes.
  connection_ticket ticket = std::move(admitted);
  if (!stream.valid()) co_return;
  auto& tcp = beast::get_lowest_layer(stream);
  if (!ticket.attach(tcp)) co_return;
  stream.set_write_progress_limit(limits.write_progress);
  tcp.expires_after(tls_handshake_limit);
  auto hec = co_await stream.handshake(tls_stream::role::server);
  if (hec) co_return;
  tcp.expires_never();
  // Reads that would wait answer at once instead, so bodies can be read synchronously while data is there.
  boost::system::error_code nb_ec;
  tcp.socket().non_blocking(true, nb_ec);
  // Beast reads at most the buffer's free space (512 bytes at least): each request's first read gives it room
  // for whole TLS records, and the room is given back while the connection waits for its next request.
  beast::flat_buffer buffer;
  bool body_unread = false;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(header_limit);
    // The route's own limit applies once the route is known; Beast would check its default at the header.
    parser.body_limit(boost::none);
    auto ec = co_await read_request_header(stream, buffer, parser, limits, ticket);
    if (ec) break;
    auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    std::string path(target.substr(0, target.find('?')));
    std::string_view method_name(req.method_string().data(), req.method_string().size());
    auto m = routes->find(method_name, path);
    parser.body_limit(m.h ? m.body_limit : UINT64_MAX);
    connection_request creq(stream, buffer, parser, m.h ? m.body_limit : UINT64_MAX, m.h ? m.whole_body_limit : 0,
                            limits.keep_alive_idle, remote, limits);
    response res;
    if (m.h) {
      res = co_await run_handler(*m.h, creq);
    } else {
      res = status_response(m.status);
      if (m.status == status::method_not_allowed) res.headers.emplace_back("Allow", m.allow);
    }
    co_await creq.drain();
    bool keep_alive = req.keep_alive() && !creq.must_close() && creq.body_done();
    body_unread = !creq.body_done();
    bool written = co_await write_response(stream, std::move(res), creq.is_head(), keep_alive);
    if (!written) co_return;
    if (!keep_alive) break;
  }
  co_await close_connection(stream, body_unread, limits.linger);
}

// Accept failures that concern one connection, not the listener.
bool is_per_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::network_down || ec == asio::error::host_unreachable || ec == asio::error::timed_out ||
         ec.value() == EPROTO || ec.value() == ENONET || ec.value() == EHOSTDOWN || ec.value() == ENETUNREACH ||
         ec.value() == EPERM || ec.value() == EOPNOTSUPP;
}

// Failures that last until something is freed: retrying at once would only spin.
bool is_shortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// The total of connections stays below the descriptor limit, so that files and the listener keep some.
std::size_t total_within_descriptors(std::size_t wanted) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  auto soft = static_cast<std::size_t>(rl.rlim_cur);
  std::size_t room = soft > 2 * descriptor_reserve ? soft - descriptor_reserve : soft / 2;
  return std::min(wanted, room);
}

}  // namespace

response::response(error e)
    : status(status_of(e.kind)), content_type(std::string(text_content_type)), body(std::move(e.text)) {}

response json_response(std::string json) {
  response r;
  r.status = status::ok;
  r.content_type = "application/json";
  r.body = std::move(json);
  return r;
}

response text_response(unsigned status, std::string text) {
  response r;
  r.status = status;
  r.content_type = std::string(text_content_type);
  r.body = std::move(text);
  return r;
}

response text_response(std::string text) { return text_response(status::ok, std::move(text)); }

response status_response(unsigned status) {
  response r;
  r.status = status;
  return r;
}

response bare_refusal(error_kind kind) { return status_response(status_of(kind)); }

response no_content() { return status_response(status::no_content); }

response partial_content() { return status_response(status::partial_content); }

void router::add(method m, std::string_view path, std::uint64_t body_limit, handler h) {
  routes_[std::string(path)].push_back(route{m, body_limit, std::move(h)});
}

router::match router::find(std::string_view method_name, std::string_view path) const {
  match out;
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    out.status = status::not_found;
    return out;
  }
  std::string allow;
  for (const auto& r : it->second) {
    bool get = r.m == method::get;
    if ((get && (method_name == "GET" || method_name == "HEAD")) || (!get && method_name == "POST")) {
      out.h = &r.h;
      out.body_limit = std::min(r.limit, global_limit_);
      out.whole_body_limit = r.limit < global_limit_ ? r.limit : std::min(whole_body_default_limit, global_limit_);
      return out;
    }
    if (!allow.empty()) allow += ",";
    allow += get ? "GET,HEAD" : "POST";
  }
  out.status = status::method_not_allowed;
  out.allow = allow;
  return out;
}

void raise_descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);  // a refusal leaves the old limit, which still works
}

runtime::task<result<void>> serve_https(tcp::acceptor listener, std::shared_ptr<const router> routes, tls_identity identity,
                                        std::function<void(const std::string&)> on_listening, server_limits limits) {
  auto tls = make_tls_context(identity);
  if (!tls) co_return tls.take_error();
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  if (on_listening) on_listening(local.address().to_string() + ":" + std::to_string(local.port()));
  auto table = std::make_shared<connection_table>();
  const std::size_t total = total_within_descriptors(limits.total);
  for (;;) {
    auto [aec, socket] = co_await listener.async_accept(asio::make_strand(runtime::io()), use_tuple);
    if (aec == asio::error::operation_aborted) {
      // The task was aborted: the listener closes with this frame.
      throw boost::system::system_error(aec);
    }
    if (aec) {
      if (is_shortage(aec)) {
        // The pause takes no cancellation slot of its own (reusing the accept's slot memory for a timer trips
        // the undefined-behaviour checker); an abort meanwhile is raised by the next accept.
        asio::steady_timer pause(co_await asio::this_coro::executor, limits.accept_pause);
        co_await pause.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
        continue;
      }
      if (is_per_connection_error(aec)) continue;
      co_return fail(aec.message());
    }
    boost::system::error_code rec;
    auto peer = socket.remote_endpoint(rec);
    if (rec) continue;  // already gone
    std::string address = peer.address().to_string();
    auto strand = socket.get_executor();
    auto ticket = admit(table, address, strand, limits.per_address, total);
    if (!ticket) continue;  // refused: the socket closes here
    std::string remote = address + ":" + std::to_string(peer.port());
    runtime::spawn_detached_on(strand, serve_connection(std::move(socket), *tls, routes, std::move(*ticket), limits,
                                                        std::move(remote)));
  }
}

}  // namespace zelk::http
