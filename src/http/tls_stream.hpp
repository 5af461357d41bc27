// A TLS stream over OpenSSL memory BIOs: many records are encrypted into one buffer and leave in one socket
// write, and one socket read brings in up to 256 KiB of records, so bulk data costs few system calls.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "runtime/runtime.hpp"

namespace zelk::http {

// Plain text taken by one write: its records go out together, and it bounds what a connection holds.
inline constexpr std::size_t tls_write_batch = 1024 * 1024;
// Cipher text asked of the socket by one read.
inline constexpr std::size_t tls_read_batch = 256 * 1024;
// A connection starts with a receive buffer this small and grows it to tls_read_batch at the first read that
// fills it: most connections carry small requests, and an idle one should not hold a bulk buffer.
inline constexpr std::size_t tls_read_start = 16 * 1024;
// A memory BIO that grew beyond this while data moved is replaced by a fresh one when the stream goes idle.
inline constexpr std::size_t tls_idle_bio_keep = 16 * 1024;

// A completion condition for asio::async_write that lets one write_some carry the whole buffer: the default
// one cuts writes into 64 KiB steps.
struct whole_transfer {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

class tls_stream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  enum class role { client, server };

  // The SSL object is made from ctx; valid() is false when OpenSSL could not make it.
  tls_stream(next_layer_type next, SSL_CTX* ctx);
  tls_stream(const executor_type& ex, SSL_CTX* ctx);
  ~tls_stream();
  tls_stream(const tls_stream&) = delete;
  tls_stream& operator=(const tls_stream&) = delete;

  bool valid() const { return ssl_ != nullptr; }
  SSL* native_handle() { return ssl_; }
  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  runtime::task<boost::system::error_code> handshake(role r);

  // Every socket write of a data write (async_write_some) must accept a byte within this, or the connection
  // is closed and the write fails with beast::error::timeout; zero: no such limit. While it is set, the next
  // layer's expiry is the stream's own during a data write and cleared after it.
  void set_write_progress_limit(std::chrono::steady_clock::duration limit) { write_progress_ = limit; }

  // Gives back the buffers that only moving data needs (the receive and send batches, OpenSSL's record
  // buffers, grown memory BIOs), keeping whatever still holds data; they come back on demand. For a
  // connection that waits for its next request; never while a read or a write is under way.
  void release_buffers();
  // Waits, under the next layer's expiry, until the peer has sent something (or the connection ended),
  // holding no receive buffer meanwhile: the first bytes are taken into TLS and the next read goes on.
  runtime::task<boost::system::error_code> wait_readable();
  // Sends close_notify and waits for the peer's (or the end of the connection); bounded by the caller's expiry.
  runtime::task<boost::system::error_code> shutdown();

  // Never waits: what TLS already holds and what the socket has ready; would_block when there is nothing.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    std::size_t got = 0;
    for (;;) {
      got = decrypt_sequence(buffers, ec);
      flush_now();
      if (got > 0 || ec) return got;
      if (!receive_ready(ec)) return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        read_op<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        write_op<ConstBuffers>{*this, buffers}, token, next_);
  }

 private:
  template <class MutableBuffers>
  struct read_op {
    tls_stream& s;
    MutableBuffers buffers;
    enum { start, receiving, posted } state = start;
    boost::system::error_code result_ec{};
    std::size_t result_n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (state == posted) return self.complete(result_ec, result_n);
      if (state == receiving) {
        if (ec) return self.complete(s.map_receive_error(ec), 0);
        s.feed(n);
      }
      boost::system::error_code dec;
      std::size_t got = s.decrypt_sequence(buffers, dec);
      s.flush_now();
      if (got > 0 || dec) {
        if (state == receiving) return self.complete(got > 0 ? boost::system::error_code{} : dec, got);
        // Completing inside the initiating call is not allowed: come back through the executor.
        state = posted;
        result_ec = got > 0 ? boost::system::error_code{} : dec;
        result_n = got;
        return boost::asio::post(s.next_.get_executor(), std::move(self));
      }
      state = receiving;
      s.next_.async_read_some(s.receive_buffer(), std::move(self));
    }
  };

  template <class ConstBuffers>
  struct write_op {
    tls_stream& s;
    ConstBuffers buffers;
    enum { start, sending, posted } state = start;
    std::size_t taken = 0;
    std::size_t sent = 0;  // of out_
    boost::system::error_code result_ec{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (state == posted) return self.complete(result_ec, result_ec ? 0 : taken);
      if (state == start) {
        boost::system::error_code enc;
        if (s.writing_) enc = boost::asio::error::in_progress;  // one write at a time on a connection
        if (!enc) taken = s.encrypt_sequence(buffers, enc);
        if (enc || !s.collect_output()) {
          state = posted;
          result_ec = enc;
          return boost::asio::post(s.next_.get_executor(), std::move(self));
        }
        s.writing_ = true;
      } else {
        if (ec) {
          s.out_.clear();
          s.writing_ = false;
          s.end_write_deadline();
          return self.complete(ec, 0);
        }
        sent += n;
        if (sent == s.out_.size()) {
          s.out_.clear();
          sent = 0;
          if (!s.collect_output()) {
            s.writing_ = false;
            s.end_write_deadline();
            return self.complete({}, taken);
          }
        }
      }
      state = sending;
      // One socket write at a time, so that the progress limit counts from the last byte the socket took.
      s.arm_write_deadline();
      s.next_.async_write_some(boost::asio::buffer(s.out_.data() + sent, s.out_.size() - sent), std::move(self));
    }
  };

  template <class MutableBuffers>
  std::size_t decrypt_sequence(const MutableBuffers& buffers, boost::system::error_code& ec) {
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      bool more = false;
      total += decrypt(static_cast<char*>(b.data()), b.size(), total > 0, ec, more);
      if (ec || !more) break;
    }
    return total;
  }

  template <class ConstBuffers>
  std::size_t encrypt_sequence(const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b(*it);
      std::size_t room = tls_write_batch - total;
      std::size_t k = std::min(room, b.size());
      if (k == 0) continue;
      if (!encrypt(static_cast<const char*>(b.data()), k, ec)) break;
      total += k;
      if (total >= tls_write_batch) break;
    }
    return total;
  }

  // Fills out from what TLS holds; `more` tells whether the buffer was filled (more may be waiting).
  // Once something was read, an error is kept for the next call (had_data).
  std::size_t decrypt(char* out, std::size_t size, bool had_data, boost::system::error_code& ec, bool& more);
  bool encrypt(const char* data, std::size_t size, boost::system::error_code& ec);
  void feed(std::size_t n);
  // Moves what TLS wrote into out_; true when there is something to send.
  bool collect_output();
  // Sends pending records (key-update answers, tickets) without waiting, unless a write is under way.
  void flush_now();
  // Reads what the socket has ready without waiting; false with ec set (would_block or the failure).
  bool receive_ready(boost::system::error_code& ec);
  boost::system::error_code map_receive_error(const boost::system::error_code& ec) const;
  runtime::task<boost::system::error_code> send_pending();
  // The receive buffer, made when first needed.
  boost::asio::mutable_buffer receive_buffer();
  void arm_write_deadline() {
    if (write_progress_.count() > 0) next_.expires_after(write_progress_);
  }
  void end_write_deadline() {
    if (write_progress_.count() > 0) next_.expires_never();
  }

  next_layer_type next_;
  SSL* ssl_ = nullptr;
  BIO* in_bio_ = nullptr;   // owned by ssl_
  BIO* out_bio_ = nullptr;  // owned by ssl_
  std::unique_ptr<char[]> in_;  // cipher text from the socket, fed to in_bio_ at once
  std::size_t in_size_ = 0;
  std::vector<char> out_;
  std::chrono::steady_clock::duration write_progress_{0};
  bool writing_ = false;
  bool received_close_ = false;
};

}  // namespace zelk::http
