// One exchange of the client: the request written (its head, then its body whole or from its source) while
// the socket's send progress is watched for a stall, then the answer read.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <variant>
#include <vector>

#include "http/client_parts.hpp"
#include "http/peer_liveness.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http::client_parts {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using runtime::use_tuple;

namespace {

// A streamed request body is asked of its source in pieces of this size, each leaving in one TLS write.
constexpr std::size_t upload_piece = tls_write_batch;

bool method_carries_body(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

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

}  // namespace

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

}  // namespace zelk::http::client_parts
