// One request as a handler sees it on a served connection: its head, and its body read whole, streamed or
// drained, under the idle watch that ends a body read waiting too long.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "http/body_budget.hpp"
#include "http/server_parts.hpp"

namespace zelk::http::server_parts {

namespace bhttp = beast::http;

// Ends a body read that waits too long by cancelling it, leaving the connection open so that the route's
// answer (408) can still be written; a stream timeout would close the socket with it.
class idle_watch {
 public:
  explicit idle_watch(const asio::any_io_executor& ex) : state_(std::make_shared<state>(ex)) {}
  ~idle_watch() { disarm(); }
  idle_watch(const idle_watch&) = delete;
  idle_watch& operator=(const idle_watch&) = delete;

  void arm(std::chrono::steady_clock::duration limit, tcp::socket& socket);
  // Answers whether the limit ended the read.
  bool disarm();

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
                     std::uint64_t body_limit, std::uint64_t whole_limit,
                     std::chrono::steady_clock::duration whole_idle, std::string remote, const server_limits& limits);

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

  runtime::task<result<std::string>> read_body() override;
  runtime::task<result<std::size_t>> read_some(std::span<char> buffer,
                                               std::chrono::steady_clock::duration idle) override;

  bool body_done() const { return mode_ == body_mode::direct ? direct_left() == 0 : parser_.is_done(); }
  bool must_close() const { return must_close_; }
  void force_close() { must_close_ = true; }
  bool is_head() const { return method_ == "HEAD"; }

  // Skips a small unread body so the connection can carry the next request.
  runtime::task<void> drain();

 private:
  // A client that waits for "100 Continue" has sent no body yet: nothing to drain, but we must not wait for it.
  bool continue_sent_and_allowed() const { return !expects_continue() || continue_sent_; }
  bool expects_continue() const {
    auto it = parser_.get().find(bhttp::field::expect);
    return it != parser_.get().end() && beast::iequals(it->value(), "100-continue");
  }

  runtime::task<result<std::size_t>> read_piece(std::span<char> buffer, std::chrono::steady_clock::duration idle);

  std::uint64_t direct_left() const { return *parser_.content_length() - consumed_; }

  // Straight from the stream into the caller's buffer, never past the body's end.
  runtime::task<result<std::size_t>> read_direct(std::span<char> buffer, std::chrono::steady_clock::duration idle);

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

}  // namespace zelk::http::server_parts
