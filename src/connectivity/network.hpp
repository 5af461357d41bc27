// Which private IPv4 address the HTTPS service listens on, and moving it there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/discovery.hpp"
#include "connectivity/identity.hpp"
#include "http/server.hpp"
#include "platform/platform.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace zelk::connectivity {

inline constexpr unsigned short service_port = 8787;

using network_adapter = platform::network_adapter;

result<std::string> detect_local_ip();
result<std::vector<network_adapter>> list_network_adapters();

// The route table is assembled above this layer (it mounts every subsystem's handlers).
using router_factory = std::function<std::shared_ptr<const http::router>()>;

// The one served address of the run: started, moved and re-advertised only through start().
class network_service {
 public:
  network_service(discovery_service& discovery, identity_source identity);
  network_service(const network_service&) = delete;
  network_service& operator=(const network_service&) = delete;

  // Installed once before the first start.
  void set_router_factory(router_factory factory);

  // The only way the service starts or moves; answers its argument on success.
  runtime::task<result<std::string>> start(std::string ip);

  // Spawns the start at the detected address (once per run, at launch).
  void start_at_launch();

  // Serves HTTPS on the bound listener until the service fails; the caller reports the error.
  runtime::task<result<void>> serve(boost::asio::ip::tcp::acceptor listener);

 private:
  struct active_network_record {
    std::string ip;
    runtime::task_handle server_task;
  };

  runtime::task<void> server_task(boost::asio::ip::tcp::acceptor listener);
  runtime::task<void> startup_task();

  discovery_service& discovery_;
  identity_source identity_;
  std::mutex factory_mutex_;
  router_factory factory_;  // guarded by factory_mutex_
  runtime::async_mutex lock_;
  std::optional<active_network_record> record_;  // guarded by lock_
};

}  // namespace zelk::connectivity
