// Writing an answer: its head, then its body whole, or streamed from its source while the last piece leaves.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <vector>

#include "http/server_parts.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http::server_parts {

namespace bhttp = beast::http;
using runtime::use_tuple;

namespace {

// A streamed answer's body leaves in pieces of this size, each in one TLS write.
constexpr std::size_t stream_piece = tls_write_batch;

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

runtime::task<boost::system::error_code> write_piece(tls_stream& stream, const std::vector<char>& piece,
                                                      std::size_t size) {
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

}  // namespace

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

}  // namespace zelk::http::server_parts
