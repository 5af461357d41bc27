// Network start-up and switching: one private address served at a time, moved only under the service's lock.
#include "connectivity/network.hpp"

#include <boost/asio/ip/tcp.hpp>
#include "runtime/log.hpp"

namespace zelk::connectivity {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

result<tcp::acceptor> bind_listener(const std::string& ip) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(ip, ec);
  if (ec) return fail(ec.message());
  tcp::acceptor acceptor(runtime::io());
  tcp::endpoint endpoint(address, service_port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec.message());
  // Lets A -> B -> A rebind while old connections linger in TIME_WAIT; two live listeners still conflict.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

}  // namespace

result<std::string> detect_local_ip() { return platform::detect_local_ip(); }

result<std::vector<network_adapter>> list_network_adapters() { return platform::list_private_ipv4_adapters(); }

network_service::network_service(discovery_service& discovery, identity_source identity)
    : discovery_(discovery), identity_(std::move(identity)) {}

void network_service::set_router_factory(router_factory f) {
  std::lock_guard g(factory_mutex_);
  factory_ = std::move(f);
}

runtime::task<void> network_service::server_task(tcp::acceptor listener) {
  auto served = co_await serve(std::move(listener));
  if (!served) log::line("Server error: " + served.error_text());
}

runtime::task<result<void>> network_service::serve(tcp::acceptor listener) {
  router_factory make;
  {
    std::lock_guard g(factory_mutex_);
    make = factory_;
  }
  auto routes = make ? make() : std::make_shared<const http::router>();
  auto identity = identity_();
  if (!identity) co_return identity.take_error();
  http::tls_identity tls{identity->get().cert_der, identity->get().key_der};
  co_return co_await http::serve_https(std::move(listener), std::move(routes), std::move(tls),
                                       [](const std::string& local) {
                                         log::line("[ZELK Security] HTTPS server listening on " + local);
                                       });
}

runtime::task<result<std::string>> network_service::start(std::string ip) {
  auto adapters = list_network_adapters();
  if (!adapters) co_return adapters.take_error();
  bool known = false;
  for (const auto& a : *adapters) known = known || a.ip == ip;
  if (!known) co_return fail("Invalid local network address");

  auto guard = co_await lock_.lock();
  // Discovery that could not start is tried again by the next start, even on the address already served.
  const bool served = record_ && record_->ip == ip && !record_->server_task.finished();
  if (served && !discovery_.unavailable()) co_return ip;

  if (!served) {
    auto listener = bind_listener(ip);
    if (!listener) co_return listener.take_error();

    if (auto old = std::move(record_)) {
      record_.reset();
      old->server_task.abort();
      co_await old->server_task.join();
    }
    auto handle = runtime::spawn(server_task(std::move(*listener)));
    record_ = active_network_record{ip, handle};
  }

  // Advertising blocks for up to about 2 s on the responder: keep it off the worker threads.
  // Named: g++ 12 frees a temporary closure holding a string twice when it sits in a co_await expression.
  auto advertise = [this, ip] { return discovery_.start(ip); };
  auto advertised = co_await runtime::blocking(std::move(advertise));
  if (!advertised) log::line("[ZELK Discovery] Error: " + advertised.error_text());
  co_return ip;
}

runtime::task<void> network_service::startup_task() {
  auto ip = detect_local_ip();
  if (!ip) {
    log::line("IP detection failed: " + ip.error_text());
    co_return;
  }
  auto started = co_await start(*ip);
  if (!started) log::line("Server error: " + started.error_text());
}

void network_service::start_at_launch() { runtime::spawn_detached(startup_task()); }

}  // namespace zelk::connectivity
