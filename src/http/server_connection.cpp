// One served connection: the TLS handshake, then request after request, each read, routed, answered and its
// body drained, until the connection closes, gently where a body may still be on its way.
#include <boost/beast/http.hpp>
#include <exception>
#include <vector>

#include "http/server_parts.hpp"
#include "http/server_request.hpp"
#include "http/status.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http::server_parts {

using runtime::use_tuple;

namespace {

constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t read_buffer_size = 256 * 1024;
constexpr std::string_view internal_error_text = "Internal error";
constexpr auto tls_shutdown_limit = std::chrono::seconds(2);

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

}  // namespace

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

}  // namespace zelk::http::server_parts
