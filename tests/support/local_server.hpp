// Test support: the program's own HTTPS server on 127.0.0.1 with an ephemeral port, stopped when it goes out of scope.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "http/server.hpp"
#include "runtime/runtime.hpp"

namespace zelk::test_support {

class local_server {
 public:
  // Identity: anything with cert_der and key_der (a desktop identity).
  template <class Identity>
  local_server(std::shared_ptr<http::router> routes, const Identity& identity)
      : local_server(std::move(routes), http::tls_identity{identity.cert_der, identity.key_der}) {}

  local_server(std::shared_ptr<http::router> routes, http::tls_identity tls, http::server_limits limits = {}) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(runtime::io(),
                                     asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    handle_ = runtime::spawn(serve(std::move(acceptor), std::move(routes), std::move(tls), limits));
  }
  ~local_server() { stop(); }
  // Stops accepting; connections already served go on, as after a network switch.
  void stop() {
    handle_.abort();
    runtime::block_on(handle_.join());
  }
  local_server(const local_server&) = delete;
  local_server& operator=(const local_server&) = delete;

  unsigned short port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  static runtime::task<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const http::router> routes,
                                   http::tls_identity tls, http::server_limits limits) {
    std::function<void(const std::string&)> on_listening = [](const std::string&) {};
    auto served =
        co_await http::serve_https(std::move(acceptor), std::move(routes), std::move(tls), on_listening, limits);
    (void)served;
  }

  unsigned short port_ = 0;
  runtime::task_handle handle_;
};

}  // namespace zelk::test_support
