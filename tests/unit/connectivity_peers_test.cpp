// Peer connections: the address and check order of connect, the store, and disconnect against local servers.
// Handlers and fakes are plain lambdas that call free coroutines: captured state in a coroutine lambda would dangle.
#include "connectivity/peers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/identity.hpp"
#include "connectivity/pairing_routes.hpp"
#include "connectivity/services.hpp"
#include "connectivity/sessions.hpp"
#include "http/server.hpp"
#include "json/form.hpp"
#include "json/record.hpp"
#include "runtime/runtime.hpp"
#include "support/local_server.hpp"
#include "support/pairing_router.hpp"

namespace {

namespace asio = boost::asio;
namespace conn = zelk::connectivity;
namespace http = zelk::http;
namespace json = zelk::json;
namespace runtime = zelk::runtime;
using tcp = asio::ip::tcp;
using conn::desktop_identity;
using conn::nearby_device;

constexpr std::uint64_t route_body_limit = 4096;
const std::string fingerprint_a = std::string(64, 'a');

template <class T>
runtime::task<std::optional<T>> optional_of(runtime::task<T> t) {
  co_return co_await std::move(t);
}

// block_on needs a default-constructible value, which a result is not.
template <class T>
T run(runtime::task<T> t) {
  return *runtime::block_on(optional_of(std::move(t)));
}

desktop_identity fresh_identity() {
  auto made = conn::generate_desktop_identity();
  if (!made) ADD_FAILURE() << made.error_text();
  return std::move(*made);
}

using zelk::test_support::local_server;

// Stands in for the pairing exchange: records what connect asked for and answers a numbered token.
struct fake_pairing {
  std::mutex m;
  std::vector<std::string> base_urls;
  std::vector<std::string> codes;
  std::optional<std::string> failure;
  int issued = 0;
};

std::string numbered_token(int n) {
  std::string digits = std::to_string(n);
  return std::string(64 - digits.size(), '0') + digits;
}

runtime::task<zelk::result<conn::pairing_result>> fake_pair(fake_pairing* f, std::string base_url, std::string code) {
  std::lock_guard g(f->m);
  f->base_urls.push_back(base_url);
  f->codes.push_back(code);
  if (f->failure) co_return zelk::fail(*f->failure);
  auto client = conn::build_pinned_client(fingerprint_a);
  conn::pairing_result out;
  out.token = numbered_token(++f->issued);
  out.fingerprint = fingerprint_a;
  out.http_client = std::move(*client);
  co_return out;
}

conn::peer_sources fake_sources(std::vector<nearby_device> devices, fake_pairing* f) {
  conn::peer_sources s;
  s.nearby = [devices] { return devices; };
  s.pair = [f](std::string base_url, std::string code) { return fake_pair(f, std::move(base_url), std::move(code)); };
  return s;
}

nearby_device device(std::string id, std::vector<std::string> addresses, std::uint16_t port = 8787,
                     std::string name = "desk") {
  nearby_device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.os = "linux";
  d.addresses = std::move(addresses);
  d.port = port;
  return d;
}

TEST(peers_connect, the_first_private_ipv4_address_of_at_most_fifteen_characters_is_paired_at_port_8787) {
  struct address_case {
    std::vector<std::string> addresses;
    std::optional<std::string> chosen;  // nothing: no supported address
  };
  const std::vector<address_case> cases = {
      {{"fe80::1%2", "169.254.3.4", "192.168.1.20"}, "192.168.1.20"},
      {{"10.0.0.1", "192.168.1.20"}, "10.0.0.1"},
      {{"172.15.255.255", "172.32.0.1", "172.16.0.1"}, "172.16.0.1"},
      {{"172.31.255.254"}, "172.31.255.254"},
      {{"192.168.100.100"}, "192.168.100.100"},
      {{"8.8.8.8", "127.0.0.1", "169.254.1.1", "100.64.0.1", "192.169.0.1", "11.0.0.1"}, std::nullopt},
      // Only the full dotted form counts: no leading zeros, no padding, no short forms, no mapped IPv6.
      {{"192.168.001.001", "010.0.0.1", " 10.0.0.1", "10.0.0.1 ", "10.1", "10.0.0.256", "10.0.0.1.5",
        "::ffff:10.0.0.1", "10.0.0.-1", "10..0.1"},
       std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    fake_pairing f;
    conn::peer_storage peers(fake_sources({device("d1", c.addresses)}, &f));
    auto connected = run(peers.connect("d1", "123456"));
    if (c.chosen) {
      ASSERT_TRUE(connected) << *c.chosen << ": " << connected.error_text();
      ASSERT_EQ(f.base_urls.size(), 1u);
      EXPECT_EQ(f.base_urls[0], "https://" + *c.chosen + ":8787");
      EXPECT_EQ(peers.get("d1")->base_url, "https://" + *c.chosen + ":8787");
    } else {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error_text(), "No supported local IPv4 address");
      EXPECT_TRUE(f.base_urls.empty());
    }
  }
}

TEST(peers_connect, the_device_checks_come_before_the_code_check_and_any_refusal_pairs_with_nobody) {
  struct order_case {
    std::vector<nearby_device> devices;
    std::string id, code, error;
  };
  const std::vector<order_case> cases = {
      {{}, "d1", "123456", "Device is no longer available"},
      {{device("d1", {"192.168.1.2"})}, "d2", "12", "Device is no longer available"},
      {{device("d1", {"192.168.1.2"})}, "D1", "123456", "Device is no longer available"},
      {{device("d1", {"8.8.8.8"})}, "d1", "12", "No supported local IPv4 address"},
      {{device("d1", {"192.168.1.2"}, 8788)}, "d1", "12", "Invalid peer endpoint"},
      {{device("d1", {"192.168.1.2"}, 443)}, "d1", "123456", "Invalid peer endpoint"},
      {{device("d1", {"192.168.1.2"})}, "d1", "12345", "Enter a valid six-digit pairing code"},
      {{device("d1", {"192.168.1.2"})}, "d1", "1234567", "Enter a valid six-digit pairing code"},
      {{device("d1", {"192.168.1.2"})}, "d1", "12345x", "Enter a valid six-digit pairing code"},
  };
  for (const auto& c : cases) {
    fake_pairing f;
    conn::peer_storage peers(fake_sources(c.devices, &f));
    auto connected = run(peers.connect(c.id, c.code));
    ASSERT_FALSE(connected) << c.error;
    EXPECT_EQ(connected.error_text(), c.error);
    EXPECT_TRUE(f.base_urls.empty()) << c.error;
    EXPECT_TRUE(peers.list().empty());
  }
}

TEST(peers_connect, a_success_is_stored_listed_and_looked_up) {
  fake_pairing f;
  conn::peer_storage peers(fake_sources({device("d1", {"192.168.1.2"})}, &f));
  EXPECT_TRUE(peers.list().empty());
  auto connected = run(peers.connect("d1", "024680"));
  ASSERT_TRUE(connected) << connected.error_text();
  EXPECT_EQ(json::write(*connected), R"({"id":"d1","fingerprint":")" + fingerprint_a + R"("})");
  EXPECT_EQ(f.codes, std::vector<std::string>{"024680"});

  auto listed = peers.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "d1");
  EXPECT_EQ(listed[0].fingerprint, fingerprint_a);

  auto first = peers.get("d1");
  auto second = peers.get("d1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->base_url, "https://192.168.1.2:8787");
  EXPECT_EQ(first->token, numbered_token(1));
  EXPECT_EQ(first->fingerprint, fingerprint_a);
  ASSERT_TRUE(first->http_client);
  EXPECT_EQ(first->http_client, second->http_client);  // copies share the one client

  auto missing = peers.get("d2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(), "Device is not connected");
}

TEST(peers_connect, pairing_again_replaces_the_entry_and_of_two_same_ids_the_first_listed_is_used) {
  fake_pairing f;
  conn::peer_storage peers(
      fake_sources({device("d1", {"10.1.1.1"}, 8787, "a"), device("d1", {"10.2.2.2"}, 8787, "b")}, &f));
  ASSERT_TRUE(run(peers.connect("d1", "111111")));
  ASSERT_TRUE(run(peers.connect("d1", "222222")));
  EXPECT_EQ(f.base_urls, (std::vector<std::string>{"https://10.1.1.1:8787", "https://10.1.1.1:8787"}));
  EXPECT_EQ(peers.list().size(), 1u);
  EXPECT_EQ(peers.get("d1")->token, numbered_token(2));
}

TEST(peers_connect, a_failed_pairing_answers_its_own_text_and_stores_nothing) {
  fake_pairing f;
  f.failure = "Pairing authentication failed";
  conn::peer_storage peers(fake_sources({device("d1", {"192.168.1.2"})}, &f));
  auto connected = run(peers.connect("d1", "123456"));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error_text(), "Pairing authentication failed");
  EXPECT_FALSE(peers.get("d1"));
}

// A peer's POST /disconnect with a chosen answer; it can also re-pair the device before answering.
struct disconnect_peer_fake {
  unsigned status = 204;
  std::atomic<int> hits{0};
  std::mutex m;
  std::string body, content_type;
  conn::peer_storage* repair_into = nullptr;
  std::optional<conn::peer_connection> repair_with;
};

runtime::task<http::response> fake_disconnect(disconnect_peer_fake* d, http::request& req) {
  ++d->hits;
  auto body = co_await req.read_body();
  {
    std::lock_guard g(d->m);
    if (body) d->body = *body;
    d->content_type = std::string(req.header("content-type").value_or(""));
  }
  if (d->repair_into) d->repair_into->store("d1", *d->repair_with);
  co_return http::status_response(d->status);
}

std::shared_ptr<http::router> disconnect_routes(disconnect_peer_fake* d) {
  auto r = std::make_shared<http::router>();
  r->add(http::method::post, "/disconnect", route_body_limit,
         [d](http::request& q) { return fake_disconnect(d, q); });
  return r;
}

conn::peer_connection connection_to(const std::string& base_url, const desktop_identity& identity,
                                    std::string token) {
  conn::peer_connection c;
  c.base_url = base_url;
  c.token = std::move(token);
  c.fingerprint = identity.fingerprint;
  c.http_client = std::move(*conn::build_pinned_client(identity.fingerprint));
  return c;
}

class peers_disconnect : public ::testing::Test {
 protected:
  desktop_identity identity = fresh_identity();
  disconnect_peer_fake peer;
  local_server server{disconnect_routes(&peer), identity};
  fake_pairing f;
  conn::peer_storage peers{fake_sources({}, &f)};
};

TEST_F(peers_disconnect, a_device_that_is_not_connected_is_refused_without_a_request) {
  auto done = run(peers.disconnect("d1"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error_text(), "Device is not connected");
  EXPECT_EQ(peer.hits, 0);
}

TEST_F(peers_disconnect, no_content_and_unauthorized_both_end_the_pairing) {
  for (unsigned status : {204u, 401u}) {
    peer.status = status;
    peers.store("d1", connection_to(server.base_url(), identity, numbered_token(7)));
    auto done = run(peers.disconnect("d1"));
    ASSERT_TRUE(done) << status << ": " << done.error_text();
    EXPECT_FALSE(peers.get("d1")) << status;
    EXPECT_TRUE(peers.list().empty());
  }
  std::lock_guard g(peer.m);
  EXPECT_EQ(peer.body, "token=" + numbered_token(7));
  EXPECT_EQ(peer.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(peer.hits, 2);
}

TEST_F(peers_disconnect, any_other_status_fails_with_its_code_and_reason_and_keeps_the_entry) {
  struct status_case {
    unsigned status;
    std::string shown;
  };
  for (const auto& c : {status_case{500, "500 Internal Server Error"}, status_case{200, "200 OK"},
                        status_case{403, "403 Forbidden"}, status_case{599, "599 <unknown status code>"}}) {
    peer.status = c.status;
    peers.store("d1", connection_to(server.base_url(), identity, numbered_token(7)));
    auto done = run(peers.disconnect("d1"));
    ASSERT_FALSE(done) << c.status;
    EXPECT_EQ(done.error_text(), "Disconnect failed: " + c.shown);
    EXPECT_EQ(peers.get("d1")->token, numbered_token(7));
  }
}

TEST_F(peers_disconnect, a_newer_pairing_made_during_the_request_survives_it) {
  peer.status = 204;
  peer.repair_into = &peers;
  peer.repair_with = connection_to(server.base_url(), identity, numbered_token(8));
  peers.store("d1", connection_to(server.base_url(), identity, numbered_token(7)));
  auto done = run(peers.disconnect("d1"));
  ASSERT_TRUE(done) << done.error_text();
  auto kept = peers.get("d1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, numbered_token(8));
}

TEST_F(peers_disconnect, a_peer_that_cannot_be_reached_or_has_another_certificate_keeps_the_entry) {
  std::string closed_url;
  {
    tcp::acceptor probe(runtime::io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    closed_url = "https://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  // A restarted peer: same address, new certificate.
  auto stale = connection_to(server.base_url(), fresh_identity(), numbered_token(7));
  for (const auto& connection : {connection_to(closed_url, identity, numbered_token(7)), stale}) {
    peers.store("d1", connection);
    auto done = run(peers.disconnect("d1"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error_text(), "Disconnect failed: error sending request for url (" + connection.base_url +
                                     "/disconnect)");
    EXPECT_TRUE(peers.get("d1"));
  }
  EXPECT_EQ(peer.hits, 0);
}

// The whole road against this program's own pairing and disconnect routes on loopback. The nearby device
// is given a private address; the pairing itself is redirected to the local server.
runtime::task<zelk::result<conn::pairing_result>> pair_at(std::string local_url, std::vector<std::string>* asked,
                                                          std::string base_url, std::string code) {
  asked->push_back(base_url);
  co_return co_await conn::pair_with_peer(local_url, code);
}

TEST(peers_with_real_routes, connect_then_disconnect_twice) {
  auto identity = fresh_identity();
  conn::services stores([&identity] { return conn::identity_source::result_type(std::cref(identity)); });
  const std::string code = stores.pairing_code();
  conn::session_registry& sessions = stores.sessions;
  local_server server(zelk::test_support::pairing_router(stores), identity);

  std::vector<std::string> asked;
  conn::peer_sources sources;
  sources.nearby = [] { return std::vector<nearby_device>{device("d1", {"fe80::5%3", "192.168.7.9"})}; };
  sources.pair = [url = server.base_url(), &asked](std::string base_url, std::string c) {
    return pair_at(url, &asked, std::move(base_url), std::move(c));
  };
  conn::peer_storage peers(std::move(sources));

  auto connected = run(peers.connect("d1", code));
  ASSERT_TRUE(connected) << connected.error_text();
  EXPECT_EQ(asked, std::vector<std::string>{"https://192.168.7.9:8787"});
  EXPECT_EQ(connected->fingerprint, identity.fingerprint);
  auto peer = peers.get("d1");
  ASSERT_TRUE(peer);
  EXPECT_EQ(sessions.lookup(peer->token), conn::session_kind::desktop);

  // Disconnect over loopback with the pairing's own token and pinned client.
  auto local = *peer;
  local.base_url = server.base_url();
  peers.store("d1", local);
  ASSERT_TRUE(run(peers.disconnect("d1")));
  EXPECT_EQ(sessions.lookup(peer->token), conn::session_kind::unknown);
  EXPECT_FALSE(peers.get("d1"));

  // The peer no longer knows the token (401): that also ends the pairing.
  peers.store("d1", local);
  ASSERT_TRUE(run(peers.disconnect("d1")));
  EXPECT_FALSE(peers.get("d1"));
}

}  // namespace
