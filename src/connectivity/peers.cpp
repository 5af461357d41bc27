// The paired desktops: pairing at a nearby device's private address, lookup, and giving the token back.
#include "connectivity/peers.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "connectivity/network.hpp"
#include "connectivity/pairing_wire.hpp"
#include "http/status.hpp"
#include "json/form.hpp"

namespace zelk::connectivity {

namespace {

constexpr std::size_t ipv4_octets = 4;
constexpr std::size_t max_octet_digits = 3;
constexpr unsigned max_octet = 255;
constexpr std::string_view form_content_type = "application/x-www-form-urlencoded";

using octets = std::array<std::uint8_t, ipv4_octets>;

// Four decimal octets and nothing else: no leading zeros (which some readers take as octal), no other forms.
std::optional<octets> parse_dotted_ipv4(std::string_view text) {
  octets out{};
  std::size_t index = 0;
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (index >= ipv4_octets || part.empty() || part.size() > max_octet_digits) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max_octet) return std::nullopt;
    out[index++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index != ipv4_octets) return std::nullopt;
  return out;
}

bool is_private_ipv4(const octets& a) {
  constexpr std::uint8_t ten = 10, one_seven_two = 172, one_nine_two = 192, one_six_eight = 168;
  constexpr std::uint8_t mask_12 = 0xf0, sixteen = 16;
  return a[0] == ten || (a[0] == one_seven_two && (a[1] & mask_12) == sixteen) ||
         (a[0] == one_nine_two && a[1] == one_six_eight);
}

}  // namespace

result<std::string> choose_peer_address(const std::vector<std::string>& addresses) {
  for (const auto& text : addresses) {
    if (text.size() > max_peer_address_length) continue;
    auto parsed = parse_dotted_ipv4(text);
    if (parsed && is_private_ipv4(*parsed)) return text;
  }
  return fail(std::string(no_local_ipv4_text));
}

peer_storage::peer_storage(peer_sources sources) : sources_(std::move(sources)) {}

runtime::task<result<connected_peer>> peer_storage::connect(std::string id, std::string pairing) {
  const auto devices = sources_.nearby();
  auto device = std::find_if(devices.begin(), devices.end(), [&](const nearby_device& d) { return d.id == id; });
  if (device == devices.end()) co_return fail(std::string(device_unavailable_text));
  auto chosen = choose_peer_address(device->addresses);
  if (!chosen) co_return chosen.take_error();
  if (device->port != service_port) co_return fail(std::string(invalid_peer_endpoint_text));
  if (!is_pairing_code_text(pairing)) co_return fail(std::string(invalid_pairing_entry_text));

  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(*chosen, ec);
  if (ec) co_return fail(std::string(invalid_ipv4_text));
  std::string base_url = "https://" + address.to_string() + ":" + std::to_string(service_port);

  auto paired = co_await sources_.pair(base_url, std::move(pairing));
  if (!paired) co_return paired.take_error();

  peer_connection connection;
  connection.base_url = std::move(base_url);
  connection.token = std::move(paired->token);
  connection.fingerprint = paired->fingerprint;
  connection.http_client = std::move(paired->http_client);
  store(id, std::move(connection));

  connected_peer out;
  out.id = std::move(id);
  out.fingerprint = std::move(paired->fingerprint);
  co_return out;
}

void peer_storage::store(const std::string& id, peer_connection connection) {
  std::lock_guard guard(lock_);
  // A replaced connection's token is simply forgotten, not given back.
  peers_.insert_or_assign(id, std::move(connection));
}

result<peer_connection> peer_storage::get(const std::string& id) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return fail(std::string(device_not_connected_text));
  return it->second;
}

runtime::task<result<void>> peer_storage::disconnect(std::string id) {
  auto peer = get(id);
  if (!peer) co_return peer.take_error();

  http::client_request req;
  req.method = "POST";
  req.url = peer->base_url + std::string(disconnect_path);
  req.content_type = std::string(form_content_type);
  req.body = json::write_form({{"token", peer->token}});
  req.timeout = disconnect_timeout;
  auto answer = co_await peer->http_client->send(std::move(req));
  if (!answer) co_return fail(std::string(disconnect_failed_prefix) + answer.error_text());

  // A peer that no longer knows the token has ended the pairing too.
  const unsigned status = answer->status;
  if (!http::is_empty_success_status(status) && http::kind_of_status(status) != error_kind::unauthorized) {
    co_return fail(std::string(disconnect_failed_prefix) + http::status_text(status));
  }
  std::lock_guard guard(lock_);
  // A pairing made while the request was under way has another token and stays.
  auto it = peers_.find(id);
  if (it != peers_.end() && it->second.token == peer->token) peers_.erase(it);
  co_return result<void>{};
}

std::vector<connected_peer> peer_storage::list() {
  std::lock_guard guard(lock_);
  std::vector<connected_peer> out;
  out.reserve(peers_.size());
  for (const auto& [id, connection] : peers_) {
    connected_peer peer;
    peer.id = id;
    peer.fingerprint = connection.fingerprint;
    out.push_back(std::move(peer));
  }
  return out;
}

}  // namespace zelk::connectivity
