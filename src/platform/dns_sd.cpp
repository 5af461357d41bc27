// DNS-SD text forms and the per-instance merge; no responder here, so all of it is checked alone.
#include "platform/dns_sd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "runtime/ascii.hpp"

namespace zelk::platform {
namespace {


}  // namespace

std::optional<std::string> txt_value(const txt_strings& txt, std::string_view key) {
  for (const std::string& entry : txt) {
    const std::string_view text(entry);
    const std::size_t equals = text.find('=');
    // Without '=' the position is npos and substr takes the whole entry, so a bare "key" is
    // matched by its full text.
    const std::string_view entry_key = text.substr(0, equals);
    // An entry such as "=x" has no key and is passed over, even when the key asked for is empty.
    if (entry_key.empty() || !ascii_iequals(entry_key, key)) continue;
    if (equals == std::string_view::npos) return std::string();
    const std::string_view value = text.substr(equals + 1);
    if (lossy_utf8(value) != value) return std::string();
    return std::string(value);
  }
  return std::nullopt;
}

std::string ipv4_address_text(const std::array<std::uint8_t, 4>& bytes) {
  // INET_ADDRSTRLEN counts the terminating zero, so the longest dotted form fits.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  return text;
}

std::string ipv6_address_text(const std::array<std::uint8_t, 16>& bytes, std::uint32_t interface_index) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  std::string out = text;
  // The mask keeps the top two bits of the second byte: 0xBF gives 0x80 and matches, 0xC0 does
  // not.
  const bool link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
  if (link_local && interface_index != 0) out += "%" + std::to_string(interface_index);
  return out;
}

void resolved_instance::resolved(int interface, int protocol, service_resolution resolution) {
  const std::uint64_t sequence = next_sequence_++;
  for (path& p : paths_) {
    if (p.interface == interface && p.protocol == protocol) {
      // Updating in place keeps the path's position: after A, B, A again, addresses() still starts
      // with A while latest() answers A's new resolution.
      p.sequence = sequence;
      p.resolution = std::move(resolution);
      return;
    }
  }
  paths_.push_back(path{interface, protocol, sequence, std::move(resolution)});
}

// A path forgotten and resolved again goes to the end of the order.
bool resolved_instance::forget(int interface, int protocol) {
  return std::erase_if(paths_, [&](const path& p) { return p.interface == interface && p.protocol == protocol; }) != 0;
}

std::vector<std::string> resolved_instance::addresses() const {
  std::vector<std::string> out;
  for (const path& p : paths_) {
    if (std::find(out.begin(), out.end(), p.resolution.address) == out.end()) out.push_back(p.resolution.address);
  }
  return out;
}

// The reference points into paths_, so a later resolved() or forget() can invalidate it; with no
// paths this would dereference end().
const service_resolution& resolved_instance::latest() const {
  return std::max_element(paths_.begin(), paths_.end(),
                          [](const path& a, const path& b) { return a.sequence < b.sequence; })
      ->resolution;
}

}  // namespace zelk::platform
