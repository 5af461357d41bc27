// Text forms of what a DNS-SD browse reports, and the merge of per-interface resolutions into one instance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::platform {

// TXT strings as received: "key=value", "key=" or a bare "key".
using txt_strings = std::vector<std::string>;

// Keys compare without regard to ASCII case and the first occurrence wins; a key without a value, or whose
// value is not valid UTF-8, reads as "". Nothing when the key is absent.
std::optional<std::string> txt_value(const txt_strings& txt, std::string_view key);

std::string ipv4_address_text(const std::array<std::uint8_t, 4>& bytes);

// RFC 5952 text; a link-local address (fe80::/10) seen through a non-zero interface index gets "%{index}".
std::string ipv6_address_text(const std::array<std::uint8_t, 16>& bytes, std::uint32_t interface_index);

struct service_resolution {
  std::string address;
  std::uint16_t port = 0;
  txt_strings txt;
};

// One service instance as resolved through each interface and protocol that reported it: the responder
// resolves per path, while the program wants one record per instance holding every address.
class resolved_instance {
 public:
  // Records the resolution seen through one path, replacing an earlier one from the same path.
  void resolved(int interface, int protocol, service_resolution resolution);
  // Answers whether there was a resolution for that path.
  bool forget(int interface, int protocol);
  bool empty() const { return paths_.empty(); }
  // Every distinct address text, in the order their paths first resolved.
  std::vector<std::string> addresses() const;
  // Port and TXT of the most recent resolution; only when not empty().
  const service_resolution& latest() const;

 private:
  struct path {
    int interface;
    int protocol;
    std::uint64_t sequence;
    service_resolution resolution;
  };
  std::vector<path> paths_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace zelk::platform
