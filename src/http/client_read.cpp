// Reading the client's answer: interim answers skipped, the head checked, the body kept within its limit or
// handed to the sink, straight from the stream where its length is announced.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <span>
#include <vector>

#include "http/client_parts.hpp"
#include "http/ready_read.hpp"
#include "http/status.hpp"
#include "runtime/ascii.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http::client_parts {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using runtime::use_tuple;

namespace {

// Whole answers kept in memory by send(); larger ones are refused rather than exhausting memory.
constexpr std::size_t response_body_limit = 64 * 1024 * 1024;
constexpr std::size_t response_header_limit = 64 * 1024;
// A streamed answer's body of announced length is handed to its sink in pieces of up to this size; other
// bodies are read in pieces of parsed_piece.
constexpr std::size_t download_piece = tls_write_batch;
constexpr std::size_t parsed_piece = 256 * 1024;
// Beast reads at most the buffer's free space (512 bytes at least): room for whole TLS records keeps a long
// answer body from being read in 512-byte steps.
constexpr std::size_t response_read_buffer = 64 * 1024;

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

}  // namespace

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
  const bool to_sink = sink && http::is_success_status(state.res.status);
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
  std::vector<char> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(parsed_piece, length.value_or(parsed_piece))));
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

}  // namespace zelk::http::client_parts
