// The client's kept-alive connections against the program's own HTTPS server: reuse (one TLS handshake per
// connection, so one remote port per handshake), the idle limit, the bound, and connections the server closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/local_server.hpp"
#include "support/tls_test_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelk;

constexpr std::uint64_t router_limit = 101'000'000'000ULL;

// Carries the task's value out in an optional. The co_return fills it whenever the task ends
// normally, so block_on below can dereference it without a check.
template <class T>
runtime::task<std::optional<T>> wrapped(runtime::task<T> t) {
  co_return co_await std::move(t);
}
template <class T>
T block_on(runtime::task<T> t) {
  return std::move(*runtime::block_on(wrapped(std::move(t))));
}

// Answers the caller's "ip:port": a new port is a new connection, and so a new TLS handshake.
runtime::task<http::response> answer_peer(http::request& req) {
  co_return http::text_response(200, req.remote_endpoint());
}

runtime::task<http::response> answer_slowly(http::request& req) {
  // Keeps the connection busy for 200 ms, so requests started together cannot take turns on one
  // connection.
  co_await runtime::sleep_for(200ms);
  co_return http::text_response(200, req.remote_endpoint());
}

runtime::task<http::response> answer_upload(http::request& req) {
  std::vector<char> buffer(64 * 1024);
  std::uint64_t got = 0;
  // A piece of zero bytes marks the end of the body. The answer is then the caller's endpoint, a
  // space and the byte count, which the tests split apart again.
  for (;;) {
    auto piece = co_await req.read_some(std::span<char>(buffer), 5s);
    if (!piece) co_return http::text_response(400, "body failed");
    if (*piece == 0) co_return http::text_response(200, req.remote_endpoint() + " " + std::to_string(got));
    got += *piece;
  }
}

// Reads the body as an upload does and answers 408 once it stalls.
runtime::task<http::response> answer_stalled(http::request& req) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto piece = co_await req.read_some(std::span<char>(buffer), 300ms);
    if (piece && *piece > 0) continue;
    // Only a timeout gives 408. The end of the body, and any other read error, falls through to
    // "complete".
    if (!piece && piece.error_kind() == zelk::error_kind::timed_out)
      co_return http::text_response(408, "Upload idle timeout");
    co_return http::text_response(200, "complete");
  }
}

struct fixture {
  // The identity is declared before the server, so it is ready when the constructor body builds
  // the server and is destroyed after it. The server sits behind a pointer because the routes must
  // be filled in first.
  explicit fixture(http::server_limits limits = {}) : identity(test_support::make_test_identity()) {
    auto r = std::make_shared<http::router>();
    r->add(http::method::get, "/peer", router_limit, answer_peer);
    r->add(http::method::get, "/slow", router_limit, answer_slowly);
    r->add(http::method::post, "/upload", router_limit, answer_upload);
    r->add(http::method::post, "/stalled", router_limit, answer_stalled);
    r->set_global_limit(router_limit);
    server = std::make_unique<test_support::local_server>(r, identity, limits);
  }
  std::string url(std::string_view path) const { return server->base_url() + std::string(path); }
  http::tls_identity identity;
  std::unique_ptr<test_support::local_server> server;
};

http::client_options any_with(std::chrono::steady_clock::duration idle = http::client_pool_idle_limit) {
  http::client_options o;
  o.mode = http::client_options::trust::accept_any;
  o.pool_idle_limit = idle;
  return o;
}

std::string get(http::client& c, const std::string& url) {
  http::client_request req;
  req.url = url;
  auto res = block_on(c.send(std::move(req)));
  // A failure comes back as text, so a test that compares endpoints sees it as a mismatch instead
  // of stopping here.
  if (!res) return "error: " + res.error_text();
  return res->body;
}

struct upload_source {
  std::uint64_t left;
  std::uint64_t pause_at = UINT64_MAX;  // the source stalls once, after this many bytes are left
  std::chrono::milliseconds pause{0};
};

runtime::task<result<std::size_t>> give(std::shared_ptr<upload_source> st, std::span<char> buffer) {
  // The first call that finds no more than pause_at bytes left sleeps, and clearing pause makes
  // that happen once. With 3,000,000 bytes and pause_at 2,000,000, the stall comes after at least
  // 1,000,000 were given. The default pause of zero means no stall, whatever pause_at is.
  if (st->left <= st->pause_at && st->pause.count() > 0) {
    co_await runtime::sleep_for(st->pause);
    st->pause = {};
  }
  // Gives what fits, and 0 once nothing is left.
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), st->left));
  std::fill_n(buffer.data(), k, 'u');
  st->left -= k;
  co_return k;
}

std::string upload(http::client& c, const std::string& url, std::uint64_t size, std::uint64_t pause_at = UINT64_MAX,
                   std::chrono::milliseconds pause = {}) {
  http::client_request req;
  req.method = "POST";
  req.url = url;
  auto st = std::make_shared<upload_source>(upload_source{size, pause_at, pause});
  // The pointer is captured and passed on by value, so each coroutine holds a share of the source
  // while it is suspended, and all calls count down the same left.
  req.stream = [st](std::span<char> b) { return give(st, b); };
  req.stream_length = size;
  auto res = block_on(c.send(std::move(req)));
  if (!res) return "error: " + res.error_text();
  return std::to_string(res->status) + " " + res->body;
}

TEST(ClientPool, SequentialRequestsShareOneConnection) {
  fixture f;
  http::client c(any_with());
  std::set<std::string> peers;
  for (int i = 0; i < 6; ++i) peers.insert(get(c, f.url("/peer")));
  auto up = upload(c, f.url("/upload"), 3'000'000);
  ASSERT_EQ(up.rfind("200 ", 0), 0u) << up;
  // The answer reads "200 ip:port count". Cutting four characters drops the status, and the next
  // space separates the endpoint from the count.
  up = up.substr(4);
  EXPECT_EQ(up.substr(up.find(' ') + 1), "3000000");
  peers.insert(up.substr(0, up.find(' ')));
  // One more request after the upload shows that a streamed body also leaves the connection fit
  // for reuse.
  peers.insert(get(c, f.url("/peer")));
  EXPECT_EQ(peers.size(), 1u) << "each new remote port is another TLS handshake";
  EXPECT_EQ(c.idle_connections(), 1u);
}

TEST(ClientPool, IdleConnectionsAreClosedAfterTheLimit) {
  fixture f;
  http::client c(any_with(300ms));
  auto first = get(c, f.url("/peer"));
  EXPECT_EQ(c.idle_connections(), 1u);
  // Twice the 300 ms limit, with no request in between that could trigger the closing.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(c.idle_connections(), 0u);  // closed by the client itself, not found stale later
  auto second = get(c, f.url("/peer"));
  EXPECT_NE(first, second);
}

TEST(ClientPool, ConnectionTheServerClosedIsReplaced) {
  http::server_limits limits;
  // The server gives up an idle connection after 200 ms while the client keeps the default limit,
  // so the sleep below leaves the client to deal with a connection closed at the other end.
  limits.keep_alive_idle = 200ms;
  fixture f(limits);
  http::client c(any_with());
  auto first = get(c, f.url("/peer"));
  std::this_thread::sleep_for(500ms);  // the server has closed the idle connection meanwhile
  auto second = get(c, f.url("/peer"));
  // An "error: ..." text would also differ from first, so this makes sure the second request
  // really was answered.
  EXPECT_EQ(second.rfind("127.0.0.1:", 0), 0u) << second;
  EXPECT_NE(first, second);
  auto up = upload(c, f.url("/upload"), 100'000);
  EXPECT_EQ(up.substr(up.rfind(' ') + 1), "100000");
}

// The url is taken by value because the caller passes a temporary that may be gone before the
// coroutine runs. The client and the output string are only pointed to and must outlive the task.
runtime::task<void> get_into(http::client* c, std::string url, std::string* out) {
  http::client_request req;
  req.url = std::move(url);
  auto res = co_await c->send(std::move(req));
  *out = res ? res->body : "error: " + res.error_text();
}

TEST(ClientPool, ConcurrentRequestsOpenTheirOwnAndThePoolStaysBounded) {
  fixture f;
  http::client c(any_with());
  // Four more than the pool keeps for one destination, so some connections have to be dropped
  // afterwards.
  constexpr int parallel = static_cast<int>(http::client_pool_per_destination) + 4;
  // Sized once up front: the tasks hold pointers to the elements, which growing the vector would
  // invalidate.
  std::vector<std::string> peers(parallel);
  std::vector<runtime::task_handle> running;
  for (int i = 0; i < parallel; ++i) running.push_back(runtime::spawn(get_into(&c, f.url("/slow"), &peers[i])));
  // Joining every task before reading peers makes sure that all results are written and no task
  // still uses a local.
  for (auto& h : running) runtime::block_on(h.join());
  std::set<std::string> distinct(peers.begin(), peers.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(parallel));
  EXPECT_EQ(c.idle_connections(), http::client_pool_per_destination);
  // The next ones reuse what was kept.
  std::string next = get(c, f.url("/peer"));
  // A port from the earlier set means that a kept connection was used and no new one opened.
  EXPECT_TRUE(distinct.count(next)) << next;
}

// A sender whose body stalls past the receiver's idle limit learns it from the answer, whether the rest of
// its body still finds the connection open (the server lingers) or not.
TEST(ClientAgainstServer, StalledUploadEndsWithTheIdleTimeoutAnswer) {
  http::server_limits limits;
  limits.linger = 300ms;
  fixture f(limits);
  // Both pauses outlast the 300 ms that the handler waits for a piece, so it times out in each
  // case; they differ in how long after that the sender resumes.
  for (std::chrono::milliseconds pause : {800ms, 2000ms}) {
    SCOPED_TRACE(pause.count());
    http::client c(any_with());
    // The client must report the 408 even though it has not sent its whole body, not a write error
    // from the closed connection.
    EXPECT_EQ(upload(c, f.url("/stalled"), 3'000'000, 2'000'000, pause), "408 Upload idle timeout");
  }
}

}  // namespace
