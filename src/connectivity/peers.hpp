// Connections to paired desktops: pairing, lookup and disconnection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace zelk::connectivity {

struct peer_connection {
  std::string base_url;  // "https://{ip}:{port}"
  std::string token;     // the desktop session token the peer issued
  std::string fingerprint;
  std::shared_ptr<http::client> http_client;  // pinned to fingerprint; copies share it
};

struct connected_peer {
  std::string id;
  std::string fingerprint;
};

runtime::task<result<connected_peer>> connect_peer(std::string id, std::string pairing);
result<peer_connection> get_peer(const std::string& id);
runtime::task<result<void>> disconnect_peer(std::string id);
std::vector<connected_peer> get_connected_peers();

}  // namespace zelk::connectivity
