// Connections to paired desktops: pairing, lookup and disconnection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "connectivity/discovery.hpp"
#include "connectivity/pairing_client.hpp"
#include "http/client.hpp"
#include "json/record.hpp"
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
  static constexpr std::string_view record_name = "ConnectedPeer";
  static constexpr auto fields =
      std::make_tuple(json::field("id", &connected_peer::id), json::field("fingerprint", &connected_peer::fingerprint));
};

// Longer texts cannot be a dotted IPv4 address and are passed over unread.
inline constexpr std::size_t max_peer_address_length = 15;
inline constexpr auto disconnect_timeout = std::chrono::seconds(10);

inline constexpr std::string_view device_unavailable_text = "Device is no longer available";
inline constexpr std::string_view no_local_ipv4_text = "No supported local IPv4 address";
inline constexpr std::string_view invalid_ipv4_text = "Invalid IPv4 address";
inline constexpr std::string_view invalid_peer_endpoint_text = "Invalid peer endpoint";
inline constexpr std::string_view invalid_pairing_entry_text = "Enter a valid six-digit pairing code";
inline constexpr std::string_view device_not_connected_text = "Device is not connected";
inline constexpr std::string_view disconnect_failed_prefix = "Disconnect failed: ";

// Where connect() takes the nearby devices from (the run's discovery) and how it pairs; tests give their own.
struct peer_sources {
  std::function<std::vector<nearby_device>()> nearby;
  std::function<runtime::task<result<pairing_result>>(std::string base_url, std::string code)> pair =
      pair_with_peer;
};

// The paired desktops by device id. The lock is held only for one insert, lookup, removal or snapshot,
// never across a request.
class peer_storage {
 public:
  explicit peer_storage(peer_sources sources);
  peer_storage(const peer_storage&) = delete;
  peer_storage& operator=(const peer_storage&) = delete;

  runtime::task<result<connected_peer>> connect(std::string id, std::string pairing);
  result<peer_connection> get(const std::string& id);
  // 204 and 401 both end the pairing; the entry goes only if it still holds the token that was given back.
  runtime::task<result<void>> disconnect(std::string id);
  std::vector<connected_peer> list();
  // Adds or replaces the entry of id (what a successful connect does).
  void store(const std::string& id, peer_connection connection);

 private:
  peer_sources sources_;
  std::mutex lock_;
  std::unordered_map<std::string, peer_connection> peers_;
};

// The first address text that is a private IPv4 address (10/8, 172.16/12, 192.168/16) of at most 15
// characters, in dotted decimal form; "No supported local IPv4 address" when there is none.
result<std::string> choose_peer_address(const std::vector<std::string>& addresses);

}  // namespace zelk::connectivity
