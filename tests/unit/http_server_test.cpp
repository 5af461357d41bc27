// The HTTPS service itself, driven by a raw TLS client on 127.0.0.x: the request boundary, body limits,
// "100 Continue", HEAD, draining, streamed answers, the TLS 1.2 suites, time limits and connection caps.
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/local_server.hpp"
#include "support/tls_test_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelk;
using test_support::tls_client_options;
using test_support::tls_test_client;

// A refused connection makes the client's next write fail; that must not end the test program.
const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

constexpr std::uint64_t router_limit = 101'000'000'000ULL;
constexpr std::uint64_t manifest_limit = 8 * 1024 * 1024;
constexpr std::uint64_t stream_size = 1024 * 1024 + 17;
// More than the kernel's socket buffers and the stream's own batch hold, so a client that does not read
// stops the server's writes.
constexpr std::uint64_t big_stream_size = 64 * 1024 * 1024;
constexpr auto stall_idle = 300ms;

char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 131 + i / 4099) & 0xff); }

runtime::task<http::response> answer_hello(http::request&) { co_return http::text_response(200, "hello"); }

runtime::task<http::response> answer_length(http::request& req) {
  auto body = co_await req.read_body();
  if (!body) co_return body.take_error();
  co_return http::text_response(200, "length=" + std::to_string(body->size()));
}

runtime::task<http::response> answer_unread(http::request&) { co_return http::status_response(204); }

runtime::task<http::response> answer_throw(http::request&) {
  throw std::runtime_error("handler fault");
  co_return http::status_response(204);
}

// Reads the body as an upload does and answers 408 when it stalls.
runtime::task<http::response> answer_stall(http::request& req) {
  std::vector<char> buffer(64 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    auto piece = co_await req.read_some(std::span<char>(buffer), stall_idle);
    if (piece && *piece == 0) co_return http::text_response(200, "got=" + std::to_string(got));
    if (piece) {
      got += *piece;
      continue;
    }
    if (piece.error_kind() == zelk::error_kind::timed_out) co_return http::text_response(408, "Upload idle timeout");
    co_return http::text_response(400, "Connection interrupted");
  }
}

// Counts a streamed body, waiting patiently for each piece.
runtime::task<http::response> answer_count(http::request& req) {
  std::vector<char> buffer(64 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    auto piece = co_await req.read_some(std::span<char>(buffer), 10s);
    if (!piece) co_return http::text_response(400, "body failed");
    if (*piece == 0) co_return http::text_response(200, "got=" + std::to_string(got));
    got += *piece;
  }
}

// Reads a streamed body in small uneven pieces and checks every byte against the pattern.
runtime::task<http::response> answer_pattern(http::request& req) {
  std::vector<char> buffer(70'001);
  std::uint64_t got = 0;
  std::size_t want = 1;
  for (;;) {
    auto piece = co_await req.read_some(std::span<char>(buffer.data(), want), 10s);
    if (!piece) co_return http::text_response(400, "failed: " + piece.error_text());
    if (*piece == 0) co_return http::text_response(200, "intact=" + std::to_string(got));
    for (std::size_t i = 0; i < *piece; ++i, ++got)
      if (buffer[i] != pattern_byte(got)) co_return http::text_response(400, "wrong byte at " + std::to_string(got));
    want = want * 7 % buffer.size() + 1;
  }
}

struct stream_state {
  std::uint64_t offset = 0;
  std::uint64_t fail_at = UINT64_MAX;
};

runtime::task<result<std::size_t>> fill(std::shared_ptr<stream_state> st, std::span<char> buffer) {
  if (st->offset >= st->fail_at) co_return fail("source failed");
  std::size_t k = std::min<std::size_t>(buffer.size(), 100'000);
  for (std::size_t i = 0; i < k; ++i) buffer[i] = pattern_byte(st->offset + i);
  st->offset += k;
  co_return k;
}

http::response streamed(std::uint64_t fail_at, std::uint64_t length = stream_size) {
  auto st = std::make_shared<stream_state>();
  st->fail_at = fail_at;
  http::response r;
  r.content_type = "application/octet-stream";
  r.stream = [st](std::span<char> b) { return fill(st, b); };
  r.stream_length = length;
  return r;
}

runtime::task<http::response> answer_stream(http::request&) { co_return streamed(UINT64_MAX); }
runtime::task<http::response> answer_stream_failing(http::request&) { co_return streamed(200'000); }
runtime::task<http::response> answer_big_stream(http::request&) { co_return streamed(UINT64_MAX, big_stream_size); }

std::shared_ptr<http::router> test_routes() {
  auto r = std::make_shared<http::router>();
  r->add(http::method::get, "/", router_limit, answer_hello);
  r->add(http::method::post, "/echo", router_limit, answer_length);
  r->add(http::method::post, "/manifest", manifest_limit, answer_length);
  r->add(http::method::post, "/unread", router_limit, answer_unread);
  r->add(http::method::post, "/throw", router_limit, answer_throw);
  r->add(http::method::post, "/stall", router_limit, answer_stall);
  r->add(http::method::post, "/count", router_limit, answer_count);
  r->add(http::method::post, "/pattern", router_limit, answer_pattern);
  r->add(http::method::get, "/stream", router_limit, answer_stream);
  r->add(http::method::get, "/stream-fail", router_limit, answer_stream_failing);
  r->add(http::method::get, "/big", router_limit, answer_big_stream);
  r->set_global_limit(router_limit);
  return r;
}

struct fixture {
  explicit fixture(http::server_limits limits = {})
      : server(test_routes(), test_support::make_test_identity(), limits) {}
  test_support::local_server server;
  unsigned short port() const { return server.port(); }
};

std::string post(std::string_view path, std::size_t length, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         std::string(extra) + "\r\n";
}

std::string status_of(const std::optional<std::string>& res) { return res ? res->substr(9, 3) : "<none>"; }
std::string body_of(const std::optional<std::string>& res) {
  if (!res) return "<none>";
  return res->substr(res->find("\r\n\r\n") + 4);
}

TEST(HttpServer, HandlerThatThrowsIsAnsweredInternalErrorAndTheServiceGoesOn) {
  fixture f;
  tls_test_client c;
  ASSERT_TRUE(c.connect(f.port()));
  ASSERT_TRUE(c.send(post("/throw", 0)));
  auto res = c.read_response();
  EXPECT_EQ(status_of(res), "500");
  EXPECT_EQ(body_of(res), "Internal error");
  EXPECT_NE(res.value_or("").find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed_by_server());

  tls_test_client next;
  ASSERT_TRUE(next.connect(f.port()));
  ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(body_of(next.read_response()), "hello");
}

TEST(HttpServer, WholeBodiesAreCappedUnlessTheRouteSetsItsOwnLimit) {
  fixture f;
  struct row {
    std::string path;
    std::size_t length;
    std::string status;
  };
  const std::vector<row> rows = {
      {"/echo", http::whole_body_default_limit, "200"},
      {"/echo", http::whole_body_default_limit + 1, "413"},
      {"/manifest", manifest_limit, "200"},
      {"/manifest", manifest_limit + 1, "413"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path + " " + std::to_string(r.length));
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
    // A refused body is not read: the answer comes with the header alone.
    bool refused = r.status == "413";
    ASSERT_TRUE(c.send(post(r.path, r.length) + (refused ? "" : std::string(r.length, 'x'))));
    auto res = c.read_response();
    EXPECT_EQ(status_of(res), r.status);
    if (!refused) {
      EXPECT_EQ(body_of(res), "length=" + std::to_string(r.length));
    }
  }
}

TEST(HttpServer, ChunkedWholeBodyIsCappedAsItArrives) {
  fixture f;
  tls_test_client c;
  ASSERT_TRUE(c.connect(f.port()));
  std::string chunk(8192, 'y');
  std::string req = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) req += "2000\r\n" + chunk + "\r\n";
  ASSERT_TRUE(c.send(req));
  EXPECT_EQ(status_of(c.read_response()), "413");
}

TEST(HttpServer, ContinueIsSentOnlyWhenTheRouteReadsTheBody) {
  fixture f;
  {
    // The route answers without reading: no "100 Continue", and the body never sent is not waited for.
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
    ASSERT_TRUE(c.send(post("/unread", 1'000'000'000, "Expect: 100-continue\r\n")));
    auto res = c.read_response();
    EXPECT_EQ(status_of(res), "204");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    // Over the whole-body limit: refused at once.
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
    ASSERT_TRUE(c.send(post("/echo", 1'000'000'000, "Expect: 100-continue\r\n")));
    EXPECT_EQ(status_of(c.read_response()), "413");
  }
  {
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
    ASSERT_TRUE(c.send(post("/echo", 5, "Expect: 100-continue\r\n")));
    EXPECT_EQ(status_of(c.read_response()), "100");
    ASSERT_TRUE(c.send("12345"));
    EXPECT_EQ(body_of(c.read_response()), "length=5");
  }
}

TEST(HttpServer, HeadAnswersTheHeadersWithoutTheBody) {
  fixture f;
  tls_test_client c;
  ASSERT_TRUE(c.connect(f.port()));
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\nHEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n"
                     "GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto plain = c.read_response(true);
  EXPECT_EQ(status_of(plain), "200");
  EXPECT_NE(plain.value_or("").find("Content-Length: 5"), std::string::npos);
  auto stream = c.read_response(true);
  EXPECT_NE(stream.value_or("").find("Content-Length: " + std::to_string(stream_size)), std::string::npos);
  // Had a body followed either HEAD answer, this would read it instead.
  EXPECT_EQ(body_of(c.read_response()), "hello");
}

TEST(HttpServer, SmallUnreadBodiesAreDrainedAndLargeOnesCloseAfterTheAnswer) {
  fixture f;
  {
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
    ASSERT_TRUE(c.send(post("/unread", 60'000) + std::string(60'000, 'z') + "GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(status_of(c.read_response()), "204");
    EXPECT_EQ(body_of(c.read_response()), "hello");  // the same connection carried the next request
  }
  {
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
    ASSERT_TRUE(c.send(post("/unread", 10'000'000) + std::string(300'000, 'z')));
    auto res = c.read_response();
    EXPECT_EQ(status_of(res), "204");
    EXPECT_NE(res.value_or("").find("Connection: close"), std::string::npos);
  }
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = pattern_byte(i);
  return out;
}

TEST(HttpServer, StreamedBodiesArriveIntactAndThePipelinedNextRequestIsServed) {
  fixture f;
  // The body and the next request leave in one write, so they arrive with the header or right behind it.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, std::size_t{1'000'003}}) {
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
    ASSERT_TRUE(c.send(post("/pattern", size) + pattern(size) + "GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(body_of(c.read_response()), "intact=" + std::to_string(size)) << size;
    EXPECT_EQ(body_of(c.read_response()), "hello") << size;
  }
  // A body cut short by the end of the connection (without TLS's close_notify) is a failed read.
  tls_test_client c;
  ASSERT_TRUE(c.connect(f.port()));
  ASSERT_TRUE(c.send(post("/pattern", 500'000) + pattern(200'000)));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  auto res = c.read_response();
  EXPECT_EQ(status_of(res), "400");
  EXPECT_EQ(body_of(res), "failed: stream truncated");
}

TEST(HttpServer, StreamedAnswerArrivesWholeAndAFailingSourceCutsTheConnection) {
  fixture f;
  {
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
    ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    std::string body = body_of(res);
    ASSERT_EQ(body.size(), stream_size);
    bool same = true;
    for (std::uint64_t i = 0; i < body.size() && same; ++i) same = body[i] == pattern_byte(i);
    EXPECT_TRUE(same);
  }
  {
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
    ASSERT_TRUE(c.send("GET /stream-fail HTTP/1.1\r\nHost: t\r\n\r\n"));
    bool ended = false;
    std::string all = c.read_all(&ended);
    EXPECT_TRUE(ended);
    EXPECT_LT(all.size(), stream_size);
  }
}

TEST(HttpServer, Tls12OffersOnlyForwardSecretAeadSuites) {
  fixture f;
  struct row {
    std::string cipher;
    bool accepted;
  };
  const std::vector<row> rows = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},   {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},   {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},      {"ECDHE-ECDSA-AES128-SHA256", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cipher);
    tls_test_client c;
    tls_client_options o;
    o.max_version = TLS1_2_VERSION;
    o.tls12_ciphers = r.cipher;
    EXPECT_EQ(c.connect(f.port(), o), r.accepted);
  }
}

class StalledUpload : public ::testing::TestWithParam<std::size_t> {};

// The answer must arrive whole although the client still has body bytes it never sent.
TEST_P(StalledUpload, IdleTimeoutAnswerIsDeliveredBeforeTheClose) {
  fixture f;
  tls_test_client c;
  ASSERT_TRUE(c.connect(f.port()));
  std::size_t sent = GetParam();
  ASSERT_TRUE(c.send(post("/stall", 10'000'000) + std::string(sent, 'q')));
  auto res = c.read_response();
  EXPECT_EQ(status_of(res), "408");
  EXPECT_EQ(body_of(res), "Upload idle timeout");
}

INSTANTIATE_TEST_SUITE_P(Outstanding, StalledUpload, ::testing::Values(0, 1000, 60'000, 200'000, 2'000'000));

// Reads what the server sent, TLS records other than data included, until nothing comes for a while.
bool take_what_arrived(tls_test_client& c) {
  SSL_clear_mode(c.native(), SSL_MODE_AUTO_RETRY);  // come back after records that carry no data
  char buf[4096];
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (SSL_pending(c.native()) == 0 && ::poll(&p, 1, 300) == 0) {
      SSL_set_mode(c.native(), SSL_MODE_AUTO_RETRY);
      return true;
    }
    int n = SSL_read(c.native(), buf, sizeof buf);
    if (n <= 0 && SSL_get_error(c.native(), n) != SSL_ERROR_WANT_READ) return false;  // the stream broke
  }
}

// Key updates the client asks for make TLS write inside the server's synchronous body reads; the upload
// must go on intact, the client reading the server's answers to them only afterwards.
TEST(HttpServer, KeyUpdatesInTheMiddleOfAnUploadKeepTheStreamIntact) {
  fixture f;
  tls_test_client c;
  tls_client_options o;
  o.receive_buffer = 2048;
  ASSERT_TRUE(c.connect(f.port(), o));
  constexpr int updates = 1500;
  constexpr std::size_t tail = 200'000;
  ASSERT_TRUE(c.send(post("/count", updates + tail) + std::string(tail / 2, 'h')));
  for (int i = 0; i < updates; ++i) {
    ASSERT_TRUE(c.request_key_update());
    ASSERT_TRUE(c.send("k")) << i;
  }
  EXPECT_TRUE(take_what_arrived(c)) << "the server's TLS stream broke";
  ASSERT_TRUE(c.send(std::string(tail - tail / 2, 't')));
  auto res = c.read_response();
  EXPECT_EQ(status_of(res), "200");
  EXPECT_EQ(body_of(res), "got=" + std::to_string(updates + tail));
}

TEST(HttpServer, HeaderAndIdleTimeLimitsCloseTheConnection) {
  http::server_limits limits;
  limits.header_time = 1s;
  limits.keep_alive_idle = 1500ms;
  fixture f(limits);
  tls_client_options o;
  o.read_timeout = 4s;

  tls_test_client silent;  // connects and never asks anything
  ASSERT_TRUE(silent.connect(f.port(), o));
  tls_test_client partial;  // starts a header and never ends it, one byte at a time
  ASSERT_TRUE(partial.connect(f.port(), o));
  tls_test_client kept;  // one request, then idle
  ASSERT_TRUE(kept.connect(f.port(), o));

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(body_of(kept.read_response()), "hello");
  std::string header = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  for (char ch : header) {
    ASSERT_TRUE(partial.send(std::string(1, ch)));
    std::this_thread::sleep_for(20ms);
  }
  // A byte every 100 ms until the server ends the connection, from this one thread: a TLS connection must not
  // be written by one thread while another reads it. Each look for the end waits at most 100 ms.
  timeval tick{0, 100'000};
  ASSERT_EQ(::setsockopt(partial.fd(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick), 0);
  bool partial_ended = false;
  for (int i = 0; i < 30 && !partial_ended; ++i) partial_ended = partial.closed_by_server() || !partial.send("a");
  EXPECT_TRUE(partial_ended);
  auto partial_closed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(kept.closed_by_server());
  auto all_closed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(partial_closed, 2500ms);
  EXPECT_GE(all_closed, 1400ms);
  EXPECT_LT(all_closed, 3500ms);
}

// Every held connection has a request in flight (a header under way), so none may make room.
TEST(HttpServer, ConnectionsBeyondTheCapsAreRefused) {
  http::server_limits limits;
  limits.per_address = 3;
  limits.total = 5;
  fixture f(limits);
  tls_client_options from2, from3, from4;
  from2.bind_address = "127.0.0.2";
  from3.bind_address = "127.0.0.3";
  from4.bind_address = "127.0.0.4";
  std::vector<tls_test_client> held(5);
  auto hold = [&](tls_test_client& c, const tls_client_options& o) {
    return c.connect(f.port(), o) && c.send("GET / HTTP/1.1\r\nHost: t\r\n");
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hold(held[i], from2));
  tls_test_client fourth;
  EXPECT_FALSE(fourth.connect(f.port(), from2));  // the address has its three
  ASSERT_TRUE(hold(held[3], from3));
  ASSERT_TRUE(hold(held[4], from3));
  std::this_thread::sleep_for(100ms);  // the server has seen every request begin
  tls_test_client over_total;
  EXPECT_FALSE(over_total.connect(f.port(), from4));  // five in all
  ASSERT_TRUE(held[4].send("\r\n"));  // a request in flight goes on
  EXPECT_EQ(body_of(held[4].read_response()), "hello");
  held[0].close();
  std::this_thread::sleep_for(200ms);
  tls_test_client freed;
  ASSERT_TRUE(freed.connect(f.port(), from4));
  ASSERT_TRUE(freed.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(body_of(freed.read_response()), "hello");
}

// Many hosts each hold idle connections up to their own cap, filling the total: a new host is still answered
// at once, because the connection that has waited longest for a request makes room. One with a request in
// flight is never closed for it, and the other idle ones stay open.
TEST(HttpServer, AtTheTotalTheLongestIdleConnectionMakesRoomForANewHost) {
  http::server_limits limits;
  limits.per_address = 3;
  constexpr int hosts = 10;
  limits.total = 1 + hosts * limits.per_address;
  fixture f(limits);
  auto from = [](int host) {
    tls_client_options o;
    o.bind_address = "127.0.2." + std::to_string(1 + host);
    o.read_timeout = 2s;
    return o;
  };
  // The oldest connection has a request in flight: a body it has not finished.
  tls_test_client busy;
  ASSERT_TRUE(busy.connect(f.port(), from(hosts)));
  ASSERT_TRUE(busy.send(post("/count", 10) + "01234"));
  std::vector<tls_test_client> idle(hosts * limits.per_address);
  for (std::size_t i = 0; i < idle.size(); ++i)
    ASSERT_TRUE(idle[i].connect(f.port(), from(static_cast<int>(i / limits.per_address)))) << i;
  // The first idle one is used again, so the one opened after it has now waited longest.
  ASSERT_TRUE(idle[0].send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(body_of(idle[0].read_response()), "hello");

  std::vector<tls_test_client> newcomers(2);
  for (std::size_t n = 0; n < newcomers.size(); ++n) {
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(newcomers[n].connect(f.port(), from(hosts + 1 + static_cast<int>(n)))) << n;
    ASSERT_TRUE(newcomers[n].send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(body_of(newcomers[n].read_response()), "hello");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << n;
  }
  EXPECT_TRUE(idle[1].closed_by_server());
  EXPECT_TRUE(idle[2].closed_by_server());
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (i == 1 || i == 2) continue;
    ASSERT_TRUE(idle[i].send("GET / HTTP/1.1\r\nHost: t\r\n\r\n")) << i;
    EXPECT_EQ(body_of(idle[i].read_response()), "hello") << i;
  }
  ASSERT_TRUE(busy.send("56789"));
  EXPECT_EQ(body_of(busy.read_response()), "got=10");
}

TEST(HttpServer, ThousandIdleConnectionsAreDroppedOnTimeWhileAnotherClientIsServed) {
  http::raise_descriptor_limit();
  http::server_limits limits;
  limits.keep_alive_idle = 8s;
  fixture f(limits);
  constexpr int idle_count = 1000;
  constexpr int per_source = 60;
  constexpr int openers = 8;
  std::vector<tls_test_client> idle(idle_count);
  std::atomic<int> failed{0};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> shared(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::vector<std::thread> threads;
  for (int t = 0; t < openers; ++t) {
    threads.emplace_back([&, t] {
      tls_client_options o;
      o.read_timeout = 2s;
      o.shared_context = shared.get();
      for (int i = t; i < idle_count; i += openers) {
        o.bind_address = "127.0.1." + std::to_string(1 + i / per_source);
        if (!idle[i].connect(f.port(), o)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failed.load(), 0);
  // Opening may take a while on a loaded machine: each connection's own limit counts from its opening, so
  // the check waits for the last one's.
  auto opened = std::chrono::steady_clock::now();

  tls_test_client normal;
  ASSERT_TRUE(normal.connect(f.port()));
  ASSERT_TRUE(normal.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(body_of(normal.read_response()), "hello");

  // Wait past the limit, then every idle connection must have been closed.
  std::this_thread::sleep_until(opened + limits.keep_alive_idle + 2s);
  int closed = 0;
  for (auto& c : idle) closed += c.closed_by_server() ? 1 : 0;
  EXPECT_EQ(closed, idle_count);

  tls_test_client after;
  ASSERT_TRUE(after.connect(f.port()));
  ASSERT_TRUE(after.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(body_of(after.read_response()), "hello");
}

// A whole body is held in memory: trickled slowly enough to dodge the wait for each piece, it is still cut at
// its deadline. A streamed body read by its route keeps the route's own idle rule, however long it takes.
TEST(HttpServer, AWholeBodyMustArriveInTimeAndAStreamedOneKeepsItsRoutesRule) {
  http::server_limits limits;
  limits.whole_body_time = 1s;
  fixture f(limits);
  struct row {
    std::string path;
    std::string status;
    std::string body;
  };
  const std::vector<row> rows = {
      {"/manifest", "400", "Failed to buffer the request body: timed out"},
      {"/count", "200", "got=20"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    tls_test_client c;
    tls_client_options o;
    o.read_timeout = 4s;
    ASSERT_TRUE(c.connect(f.port(), o));
    // A first answer takes the session tickets with it: from then on the socket is readable only for the answer.
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(body_of(c.read_response()), "hello");
    ASSERT_TRUE(c.send(post(r.path, 20)));
    auto started = std::chrono::steady_clock::now();
    // One byte every 100 ms, on this thread (a TLS connection is not for two threads): the body takes twice
    // the whole-body deadline, unless the answer comes first.
    for (int i = 0; i < 20; ++i) {
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 || !c.send("t")) break;
    }
    auto res = c.read_response();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status_of(res), r.status);
    EXPECT_EQ(body_of(res), r.body);
    if (r.status == "400") {
      EXPECT_LT(took, 1700ms);
      EXPECT_TRUE(c.closed_by_server());
    }
  }
}

// A client that asks and never reads: once the socket has taken nothing for the progress limit, the server
// gives the connection up instead of holding it for good.
class NeverReadingClient : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(NeverReadingClient, IsClosedOnceTheAnswerMakesNoProgress) {
  http::server_limits limits;
  limits.write_progress = 1s;
  fixture f(limits);
  auto [path, requests] = GetParam();
  tls_test_client c;
  tls_client_options o;
  o.receive_buffer = 4096;
  o.read_timeout = 2s;
  ASSERT_TRUE(c.connect(f.port(), o));
  std::string asked;
  for (int i = 0; i < requests; ++i) asked += "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(c.send(asked));
  std::this_thread::sleep_for(3s);
  bool ended = false;
  std::string got = c.read_all(&ended);
  EXPECT_TRUE(ended) << "the connection was still open";
  EXPECT_LT(got.size(), big_stream_size);
}

INSTANTIATE_TEST_SUITE_P(Answers, NeverReadingClient,
                         ::testing::Values(std::make_pair("/big", 1),       // one large download
                                           std::make_pair("/stream", 64)),  // pipelined requests
                         [](const auto& info) { return info.index == 0 ? "Download" : "Pipelined"; });

// A reader that stops for less than the progress limit, again and again, gets its answer whole although
// the whole answer takes far longer than the limit.
TEST(HttpServer, AReaderThatPausesBelowTheProgressLimitGetsTheWholeAnswer) {
  http::server_limits limits;
  limits.write_progress = 1s;
  fixture f(limits);
  tls_test_client c;
  ASSERT_TRUE(c.connect(f.port()));
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto started = std::chrono::steady_clock::now();
  std::string got;
  std::size_t whole = SIZE_MAX;  // header and body, once the header is in
  std::size_t next_pause = 0;
  char buf[16384];
  while (got.size() < whole) {
    if (got.size() >= next_pause) {
      std::this_thread::sleep_for(600ms);
      next_pause += big_stream_size / 5;
    }
    int n = SSL_read(c.native(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (auto end = got.find("\r\n\r\n"); whole == SIZE_MAX && end != std::string::npos)
      whole = end + 4 + big_stream_size;
  }
  EXPECT_EQ(got.size(), whole);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 65536; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

TEST(HttpServer, OutOfDescriptorsTheAcceptLoopRestsAndRecovers) {
  fixture f;
  // Warm the runtime's threads and the server's first connection before the limit is lowered.
  {
    tls_test_client c;
    ASSERT_TRUE(c.connect(f.port()));
  }
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<tls_test_client> waiting(12);
  int connected = 0;
  for (auto& c : waiting) connected += c.connect_tcp(f.port()) ? 1 : 0;
  std::this_thread::sleep_for(300ms);
  double before = cpu_seconds();
  std::this_thread::sleep_for(1s);
  double used = cpu_seconds() - before;
  for (auto& c : waiting) c.close();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GT(connected, 0);
  EXPECT_LT(used, 0.3) << "the accept loop spins at the descriptor limit";

  tls_test_client after;
  ASSERT_TRUE(after.connect(f.port()));
  ASSERT_TRUE(after.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(body_of(after.read_response()), "hello");
}

TEST(HttpServer, ConnectionsGoOnAfterTheServiceStops) {
  fixture f;
  tls_test_client c;
  ASSERT_TRUE(c.connect(f.port()));
  f.server.stop();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(body_of(c.read_response()), "hello");
  tls_test_client late;
  EXPECT_FALSE(late.connect(f.port()));
}

}  // namespace
