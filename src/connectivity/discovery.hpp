// Advertising this desktop by mDNS/DNS-SD and the live table of the other desktops found on the link.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "platform/dns_sd.hpp"
#include "runtime/result.hpp"

namespace zelk::connectivity {

// Where another desktop claims to be; it proves nothing about who it is (pairing does that).
struct nearby_device {
  std::string id;
  std::string name;
  std::string os;
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  static constexpr std::string_view record_name = "NearbyDevice";
  static constexpr auto fields = std::make_tuple(
      json::field("id", &nearby_device::id), json::field("name", &nearby_device::name),
      json::field("os", &nearby_device::os), json::field("addresses", &nearby_device::addresses),
      json::field("port", &nearby_device::port));
};

// This desktop's identifier for the run: a random UUID v4 in simple form (32 lower-case hex digits).
const std::string& device_id();

// The run's advertisement and browse: set up on the first successful start, then running until the
// object goes (the services object of the run is never destroyed).
class discovery_service {
 public:
  discovery_service();
  ~discovery_service();
  discovery_service(const discovery_service&) = delete;
  discovery_service& operator=(const discovery_service&) = delete;

  // Sets discovery up on the first successful call and (re)advertises this desktop at ip, port 8787. Blocks,
  // up to about 2 s while an earlier advertisement is withdrawn.
  result<void> start(const std::string& ip);

  // A copy of the table sorted by name bytes; equal names keep table order. Empty before the first set-up.
  std::vector<nearby_device> list();

  // While discovery is not running after a start was tried (the set-up failed, or the responder went away
  // later), what keeps it from running: "Discovery unavailable: {reason}". Nothing before the first start
  // and while it runs. The next start sets discovery up again.
  std::optional<std::string> unavailable();

  // Runs f while holding what a start holds: for tests showing that nothing else waits behind a start.
  void while_starting(const std::function<void()>& f);

  struct store;

 private:
  std::unique_ptr<store> store_;
};

namespace detail {

// The browse thread's reading of one resolved instance: nothing for an instance without (or with an empty)
// TXT "id", or with this desktop's own id.
std::optional<nearby_device> device_from_resolution(const platform::txt_strings& txt,
                                                    std::vector<std::string> addresses, std::uint16_t port,
                                                    std::string_view own_id);

// Enters a resolved instance under its full name. A listener is one address and port: another instance
// announced earlier on an address and port of this one is gone (typically the same desktop before a restart,
// with an identity, and so a pairing, that no longer exists) and leaves the table. Answers the full names
// that left.
std::vector<std::string> record_announcement(std::map<std::string, nearby_device>& table,
                                             const std::string& full_name, nearby_device device);

// Stable, ascending by the names' bytes.
void sort_by_name(std::vector<nearby_device>& devices);

}  // namespace detail

}  // namespace zelk::connectivity
