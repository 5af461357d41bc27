// Body bytes taken without waiting, for the server's requests and the client's answers alike: what the TLS
// layer and the socket already hold is read at once, since every asynchronous completion costs a thread
// hand-off and a body arrives as one 16 KiB record at a time.
#pragma once

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <span>

#include "http/tls_stream.hpp"

namespace zelk::http {

// Fills `out` through the parser with the body bytes that can be read at once; a would-block or any failure
// stops it and is left for the asynchronous read to meet again.
template <bool is_request>
std::size_t read_ready(tls_stream& stream, boost::beast::flat_buffer& buffer,
                       boost::beast::http::parser<is_request, boost::beast::http::buffer_body>& parser,
                       std::span<char> out) {
  namespace bhttp = boost::beast::http;
  std::size_t filled = 0;
  while (filled < out.size() && !parser.is_done()) {
    auto& body = parser.get().body();
    body.data = out.data() + filled;
    body.size = out.size() - filled;
    boost::beast::error_code ec;
    bhttp::read_some(stream, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = out.size() - filled - parser.get().body().size;
    filled += got;
    if (ec || got == 0) break;
  }
  return filled;
}

// Past the parser, for a body of announced length: the bytes already read with the head, then what TLS and
// the socket hold, never more than `out` (the caller bounds it by the body's end, so the next message's
// bytes stay for its parser) and never waiting; a failure is left for the asynchronous read.
inline std::size_t read_direct_ready(tls_stream& stream, boost::beast::flat_buffer& buffer, std::span<char> out) {
  std::size_t filled = std::min(out.size(), buffer.size());
  if (filled > 0) {
    boost::asio::buffer_copy(boost::asio::buffer(out.data(), filled), buffer.data());
    buffer.consume(filled);
  }
  while (filled < out.size()) {
    boost::system::error_code ec;
    std::size_t got = stream.read_some(boost::asio::buffer(out.data() + filled, out.size() - filled), ec);
    filled += got;
    if (ec || got == 0) break;
  }
  return filled;
}

}  // namespace zelk::http
