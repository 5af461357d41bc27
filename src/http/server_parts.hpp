// The pieces of the HTTPS service, one concern a file: TLS set-up, accepting under the connection caps, one
// connection's request loop, a request's body (server_request.hpp) and writing the answer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "http/server.hpp"
#include "http/tls_stream.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace zelk::http::server_parts {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Request bodies are read, and unread ones discarded, in pieces of this size.
constexpr std::size_t whole_body_piece = 64 * 1024;

// TLS set-up (server_tls.cpp).
result<std::shared_ptr<ssl::context>> make_tls_context(const tls_identity& id);

// Accepting under the connection caps (server_accept.cpp).
struct connection_entry;
struct connection_table;

// A counted connection; letting go of it frees its place.
class connection_ticket {
 public:
  connection_ticket(std::shared_ptr<connection_table> table, std::shared_ptr<connection_entry> entry)
      : table_(std::move(table)), entry_(std::move(entry)) {}
  connection_ticket(connection_ticket&& o) noexcept = default;
  connection_ticket(const connection_ticket&) = delete;
  connection_ticket& operator=(const connection_ticket&) = delete;
  connection_ticket& operator=(connection_ticket&&) = delete;
  ~connection_ticket();

  // On the connection's strand, before its first wait: false when it was already closed to make room.
  bool attach(beast::tcp_stream& stream);
  // Waiting for its next request: from now on it may be closed to make room.
  void set_idle();
  // A request begins: false when the connection was already closed to make room.
  bool set_busy();

 private:
  std::shared_ptr<connection_table> table_;
  std::shared_ptr<connection_entry> entry_;
};

// One connection's request loop (server_connection.cpp).
runtime::task<void> serve_connection(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                                     std::shared_ptr<const router> routes, connection_ticket admitted,
                                     server_limits limits, std::string remote);

// Writing the answer (server_write.cpp).
runtime::task<bool> write_response(tls_stream& stream, response r, bool head, bool keep_alive);

}  // namespace zelk::http::server_parts
