// Which private IPv4 address the HTTPS service listens on, and moving it there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "platform/platform.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace zelk::connectivity {

inline constexpr unsigned short service_port = 8787;

using network_adapter = platform::network_adapter;

result<std::string> detect_local_ip();
result<std::vector<network_adapter>> list_network_adapters();

// The only way the service starts or moves; answers its argument on success.
runtime::task<result<std::string>> start_network_services(std::string ip);

// Spawned once per run by the set-up hook.
runtime::task<void> network_startup_task();
void setup_hook();

// The route table is assembled above this layer (it mounts every subsystem's handlers).
using router_factory = std::function<std::shared_ptr<const http::router>()>;
void set_router_factory(router_factory factory);

// Serves HTTPS on the bound listener until the service fails; the caller reports the error.
runtime::task<result<void>> start_https_server(boost::asio::ip::tcp::acceptor listener);

}  // namespace zelk::connectivity
