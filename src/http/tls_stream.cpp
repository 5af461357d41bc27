// The TLS stream's work that does not depend on buffer types: OpenSSL calls, the BIOs and the socket.
#include "http/tls_stream.hpp"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace zelk::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What a shutdown reads and drops while it waits for the peer's close_notify.
constexpr std::size_t shutdown_sink_size = 16 * 1024;

error_code openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return asio::error::fault;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

// A memory BIO that holds nothing but kept a large allocation from the data it moved.
bool grown_and_empty(BIO* bio) {
  if (BIO_ctrl_pending(bio) != 0) return false;
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  return mem && mem->max > tls_idle_bio_keep;
}

BIO* new_memory_bio() {
  BIO* bio = BIO_new(BIO_s_mem());
  // An empty input BIO means "not yet", not the end of the stream.
  if (bio) BIO_set_mem_eof_return(bio, -1);
  return bio;
}

}  // namespace

tls_stream::tls_stream(next_layer_type next, SSL_CTX* ctx) : next_(std::move(next)) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) return;
  in_bio_ = new_memory_bio();
  out_bio_ = new_memory_bio();
  if (!in_bio_ || !out_bio_) {
    BIO_free(in_bio_);
    BIO_free(out_bio_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_bio(ssl_, in_bio_, out_bio_);
}

tls_stream::tls_stream(const executor_type& ex, SSL_CTX* ctx) : tls_stream(next_layer_type(ex), ctx) {}

tls_stream::~tls_stream() {
  if (ssl_) SSL_free(ssl_);
}

std::size_t tls_stream::decrypt(char* out, std::size_t size, bool had_data, error_code& ec, bool& more) {
  std::size_t filled = 0;
  more = false;
  while (filled < size) {
    std::size_t got = 0;
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_, out + filled, size - filled, &got);
    if (rc == 1) {
      filled += got;
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ) return filled;
    // An end or a failure after some data is reported by the next read, which meets it again.
    if (filled > 0 || had_data) return filled;
    if (err == SSL_ERROR_ZERO_RETURN) {
      received_close_ = true;
      ec = asio::error::eof;
    } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
      ec = openssl_error();
    } else {
      ec = asio::error::fault;
    }
    return 0;
  }
  more = true;
  return filled;
}

bool tls_stream::encrypt(const char* data, std::size_t size, error_code& ec) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t wrote = 0;
    ERR_clear_error();
    // A memory BIO takes everything, so one call encrypts the whole span as records.
    if (SSL_write_ex(ssl_, data + done, size - done, &wrote) != 1) {
      ec = openssl_error();
      return false;
    }
    done += wrote;
  }
  return true;
}

void tls_stream::feed(std::size_t n) {
  // A memory BIO grows as needed, so the write always takes all n bytes.
  if (n > 0) BIO_write(in_bio_, in_.get(), static_cast<int>(n));
  // A full buffer means more was waiting: data is moving, so the next reads take a whole batch.
  if (n == in_size_ && in_size_ < tls_read_batch) {
    in_ = std::make_unique_for_overwrite<char[]>(tls_read_batch);
    in_size_ = tls_read_batch;
  }
}

asio::mutable_buffer tls_stream::receive_buffer() {
  if (!in_) {
    in_ = std::make_unique_for_overwrite<char[]>(tls_read_start);
    in_size_ = tls_read_start;
  }
  return asio::buffer(in_.get(), in_size_);
}

void tls_stream::release_buffers() {
  if (!ssl_ || writing_) return;
  in_.reset();
  in_size_ = 0;
  if (out_.empty()) std::vector<char>().swap(out_);
  // Refused by OpenSSL while a record is partly read or written; then they stay until the next idle time.
  SSL_free_buffers(ssl_);
  if (grown_and_empty(in_bio_)) {
    if (BIO* fresh = new_memory_bio()) {
      SSL_set0_rbio(ssl_, fresh);  // frees the old one
      in_bio_ = fresh;
    }
  }
  if (grown_and_empty(out_bio_)) {
    if (BIO* fresh = new_memory_bio()) {
      SSL_set0_wbio(ssl_, fresh);
      out_bio_ = fresh;
    }
  }
}

runtime::task<error_code> tls_stream::wait_readable() {
  if (!ssl_) co_return asio::error::no_memory;
  if (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_bio_) > 0) co_return error_code{};
  char first = 0;
  auto [ec, n] = co_await next_.async_read_some(asio::buffer(&first, 1), runtime::use_tuple);
  if (ec) co_return map_receive_error(ec);
  BIO_write(in_bio_, &first, static_cast<int>(n));
  co_return error_code{};
}

bool tls_stream::collect_output() {
  std::size_t pending = BIO_ctrl_pending(out_bio_);
  if (pending > 0) {
    std::size_t at = out_.size();
    out_.resize(at + pending);
    int got = BIO_read(out_bio_, out_.data() + at, static_cast<int>(pending));
    out_.resize(at + static_cast<std::size_t>(got > 0 ? got : 0));
  }
  return !out_.empty();
}

void tls_stream::flush_now() {
  if (writing_ || !collect_output()) return;
  int fd = next_.socket().native_handle();
  std::size_t sent = 0;
  while (sent < out_.size()) {
    ssize_t n = ::send(fd, out_.data() + sent, out_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // a full socket or a failure: the rest goes with the next write, which reports any failure
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
}

bool tls_stream::receive_ready(error_code& ec) {
  int fd = next_.socket().native_handle();
  for (;;) {
    auto room = receive_buffer();
    ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      feed(static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      ec = map_receive_error(asio::error::eof);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = asio::error::would_block;
    } else {
      ec = error_code(errno, boost::system::system_category());
    }
    return false;
  }
}

error_code tls_stream::map_receive_error(const error_code& ec) const {
  // The connection ended without close_notify: the data may have been cut short.
  if (ec == asio::error::eof && !received_close_) return asio::ssl::error::stream_truncated;
  return ec;
}

runtime::task<error_code> tls_stream::send_pending() {
  if (writing_) co_return asio::error::in_progress;
  while (collect_output()) {
    writing_ = true;
    auto [ec, n] = co_await asio::async_write(next_, asio::buffer(out_), whole_transfer{}, runtime::use_tuple);
    writing_ = false;
    out_.clear();
    if (ec) co_return ec;
  }
  co_return error_code{};
}

runtime::task<error_code> tls_stream::handshake(role r) {
  if (!ssl_) co_return asio::error::no_memory;
  // Records are gathered here already; Nagle's algorithm would only hold a body back behind its header until
  // the peer's delayed acknowledgement (~40 ms per request).
  error_code nodelay_ec;
  next_.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
  if (r == role::client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    error_code failure;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) failure = openssl_error();
    // Whatever the handshake produced goes out first, an alert on failure included.
    auto sent = co_await send_pending();
    if (failure) co_return failure;
    if (sent) co_return sent;
    if (err == SSL_ERROR_NONE) co_return error_code{};
    auto [ec, n] = co_await next_.async_read_some(receive_buffer(), runtime::use_tuple);
    if (ec) co_return map_receive_error(ec);
    feed(n);
  }
}

runtime::task<error_code> tls_stream::shutdown() {
  if (!ssl_) co_return asio::error::no_memory;
  ERR_clear_error();
  int rc = SSL_shutdown(ssl_);
  if (rc < 0) {
    int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) co_return openssl_error();
  }
  if (auto sent = co_await send_pending()) co_return sent;
  if (rc == 1 || received_close_) co_return error_code{};
  // Waits for the peer's close_notify; application data still arriving is read and dropped.
  auto sink = std::make_unique_for_overwrite<char[]>(shutdown_sink_size);
  for (;;) {
    error_code ec;
    bool more = false;
    decrypt(sink.get(), shutdown_sink_size, false, ec, more);
    if (ec == asio::error::eof) co_return error_code{};
    if (ec) co_return ec;
    if (more) continue;
    auto [rec, n] = co_await next_.async_read_some(receive_buffer(), runtime::use_tuple);
    if (rec) co_return rec == asio::error::eof ? error_code{} : rec;
    feed(n);
  }
}

}  // namespace zelk::http
