// The client's request checks: method and header tokens, and the https URL taken apart into its destination.
#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "http/client_parts.hpp"

namespace zelk::http::client_parts {

namespace beast = boost::beast;

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// A header value must not be able to end the header line and start another.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Visible ASCII only: a space or a control character would split the request line.
bool is_target_char(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

std::optional<destination> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || !beast::iequals(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  destination d;
  std::string_view port_text;
  bool has_port = false;
  boost::system::error_code ec;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    d.host = std::string(authority.substr(1, close - 1));
    auto v6 = asio::ip::make_address_v6(d.host, ec);
    if (ec || d.host.find('%') != std::string::npos) return std::nullopt;
    d.address = v6;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    d.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (d.host.empty() || !std::all_of(d.host.begin(), d.host.end(), is_host_char)) return std::nullopt;
    auto v4 = asio::ip::make_address_v4(d.host, ec);
    if (!ec) {
      d.address = v4;
    } else if (std::all_of(d.host.begin(), d.host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
      return std::nullopt;  // looks like an address but is not a valid one
    }
  }
  if (has_port && !port_text.empty()) {
    constexpr std::size_t max_port_digits = 5;
    constexpr unsigned max_port = 65535;
    if (port_text.size() > max_port_digits) return std::nullopt;
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > max_port) return std::nullopt;
    d.port = static_cast<unsigned short>(value);
  }

  std::string_view target = tail.substr(0, tail.find('#'));
  if (target.empty() || target.front() == '?') d.target = "/";
  d.target += target;
  if (!std::all_of(d.target.begin(), d.target.end(), is_target_char)) return std::nullopt;

  d.host_header = d.address && d.address->is_v6() ? "[" + d.host + "]" : d.host;
  if (d.port != default_https_port) d.host_header += ":" + std::to_string(d.port);
  return d;
}

}  // namespace zelk::http::client_parts
