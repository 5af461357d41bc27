// Reading a request's body: whole within its limits and its time, streamed in pieces (straight from the stream
// where its length is announced), "100 Continue" when asked for, and a small unread body drained.
#include <algorithm>
#include <vector>

#include "http/ready_read.hpp"
#include "http/server_parts.hpp"
#include "http/server_request.hpp"
#include "http/status.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http::server_parts {

using runtime::use_tuple;

namespace {

// Unread request bodies up to this size are skipped so the connection can stay open.
constexpr std::uint64_t drain_limit = 64 * 1024;
// How long draining waits for each piece of such a body.
constexpr std::chrono::steady_clock::duration drain_piece_limit = std::chrono::seconds(10);
constexpr std::string_view body_limit_text = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view body_failed_prefix = "Failed to buffer the request body: ";

error idle_error() { return fail(error_kind::timed_out, std::string(body_idle_text)); }

}  // namespace

void idle_watch::arm(std::chrono::steady_clock::duration limit, tcp::socket& socket) {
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

bool idle_watch::disarm() {
  ++state_->generation;
  state_->socket = nullptr;
  state_->timer.cancel();
  return state_->fired;
}

connection_request::connection_request(tls_stream& stream, beast::flat_buffer& buffer,
                                       bhttp::request_parser<bhttp::buffer_body>& parser, std::uint64_t body_limit,
                                       std::uint64_t whole_limit, std::chrono::steady_clock::duration whole_idle,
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

runtime::task<result<std::string>> connection_request::read_body() {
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
    result<std::size_t> got = idle_error();
    // Not a conditional expression: g++ 12 destroys a co_await's value in one twice.
    if (left > left.zero()) got = co_await read_piece(std::span<char>(piece), std::min(whole_idle_, left));
    if (got && *got == 0) break;
    if (got ? body.size() + *got > whole_limit_ : got.error_kind() == error_kind::too_large) {
      must_close_ = true;
      co_return fail(error_kind::too_large, std::string(body_limit_text));
    }
    if (!got) {
      // Idle or broken off, the body is refused as malformed; no later request can follow it.
      must_close_ = true;
      co_return fail(error_kind::invalid, std::string(body_failed_prefix) + got.error_text());
    }
    body.append(piece.data(), *got);
  }
  co_return body;
}

runtime::task<result<std::size_t>> connection_request::read_some(std::span<char> buffer,
                                                                 std::chrono::steady_clock::duration idle) {
  // A streamed body of announced length is read straight into the caller's buffer, past the parser.
  if (mode_ == body_mode::undecided) {
    auto n = parser_.content_length();
    mode_ = n && *n <= body_limit_ && !parser_.is_done() ? body_mode::direct : body_mode::parsed;
  }
  return read_piece(buffer, idle);
}

runtime::task<void> connection_request::drain() {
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
    result<std::size_t> got = idle_error();
    if (left > left.zero()) got = co_await read_piece(std::span<char>(sink), std::min(drain_piece_limit, left));
    if (!got) {
      must_close_ = true;
      co_return;
    }
    if (*got == 0) break;
  }
}

runtime::task<result<std::size_t>> connection_request::read_piece(std::span<char> buffer,
                                                                  std::chrono::steady_clock::duration idle) {
  if (body_done()) co_return std::size_t{0};
  if (expects_continue() && !continue_sent_) {
    continue_sent_ = true;
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    auto [ec, n] = co_await bhttp::async_write(stream_, cont, use_tuple);
    if (ec) {
      must_close_ = true;
      co_return fail(ec.message());
    }
  }
  if (mode_ == body_mode::direct) co_return co_await read_direct(buffer, idle);
  auto& tcp = beast::get_lowest_layer(stream_);
  // What the socket and TLS already hold is taken without a trip through the scheduler: every
  // asynchronous completion costs a thread hand-off, and a body arrives as one 16 KiB record at a time.
  if (std::size_t got = read_ready(stream_, buffer_, parser_, buffer); got > 0) {
    consumed_ += got;
    co_return got;
  }
  if (parser_.is_done()) co_return std::size_t{0};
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
      co_return idle_error();
    }
    if (ec == bhttp::error::body_limit) {
      must_close_ = true;
      co_return fail(error_kind::too_large, std::string(body_too_large_text));
    }
    if (ec) {
      must_close_ = true;
      co_return fail(ec.message());
    }
    consumed_ += got;
    if (got > 0 || parser_.is_done()) co_return got;
  }
}

runtime::task<result<std::size_t>> connection_request::read_direct(std::span<char> buffer,
                                                                   std::chrono::steady_clock::duration idle) {
  buffer = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), direct_left())));
  std::size_t got = read_direct_ready(stream_, buffer_, buffer);
  if (got == 0) {
    auto& tcp = beast::get_lowest_layer(stream_);
    watch_.arm(idle, tcp.socket());
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    bool timed_out = watch_.disarm();
    if (timed_out && ec == asio::error::operation_aborted) {
      must_close_ = true;
      co_return idle_error();
    }
    if (ec) {
      must_close_ = true;
      // The body ended before its announced length, as the parser would say it.
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      co_return fail(ec.message());
    }
    got = n;
    // Whatever came with it is taken too, so pieces stay large while data flows.
    if (got < buffer.size()) got += read_direct_ready(stream_, buffer_, buffer.subspan(got));
  }
  consumed_ += got;
  co_return got;
}

}  // namespace zelk::http::server_parts
