// The whole-body budget on its own (room, waiting, refusal) and in the HTTPS service: a large body waits for
// room before it is invited, is refused with 503 when none comes in time, and small bodies never wait.
#include "http/body_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "support/local_server.hpp"
#include "support/tls_test_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelk;
using test_support::tls_test_client;

// Runs during static initialisation, before any test. Writing to a socket the peer has closed
// raises SIGPIPE, whose default action would end the whole test program.
const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Blocks the calling thread until the reservation is granted or refused; an empty optional means
// refused.
std::optional<http::body_budget::reservation> take(http::body_budget& b, std::uint64_t bytes,
                                                   std::chrono::milliseconds wait) {
  return runtime::block_on(b.reserve(bytes, wait));
}

TEST(BodyBudget, BytesFitUpToTheCapacityAndComeBackWithTheReservation) {
  http::body_budget budget(100);
  auto a = take(budget, 60, 0ms);
  ASSERT_TRUE(a);
  EXPECT_FALSE(take(budget, 41, 0ms)) << "60 + 41 is over 100";
  // 60 + 40 is exactly 100, so a budget may be filled to the last byte.
  auto b = take(budget, 40, 0ms);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.in_use(), 100u);
  // The arrow calls the reservation's own reset, which gives the 60 bytes back. b.reset() below
  // instead destroys what the optional holds, by then a moved-from reservation.
  a->reset();
  EXPECT_EQ(budget.in_use(), 40u);
  auto moved = std::move(*b);
  b.reset();
  EXPECT_EQ(budget.in_use(), 40u) << "a moved reservation is given back once, by its new holder";
  moved.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(BodyBudget, MoreThanTheWholeBudgetIsRefusedWithoutWaiting) {
  http::body_budget budget(100);
  auto start = std::chrono::steady_clock::now();
  // 101 bytes can not fit even into an empty budget, so waiting is pointless. The 5 s wait is
  // there to show up in the timing if it were used.
  EXPECT_FALSE(take(budget, 101, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(BodyBudget, AWaiterGetsRoomWhenBytesComeBackAndNotAfterItsDeadline) {
  http::body_budget budget(100);
  auto held = take(budget, 80, 0ms);
  ASSERT_TRUE(held);
  // The release needs its own thread, since take blocks this one: 20 bytes are free and 50 are
  // wanted.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held->reset();
  });
  auto start = std::chrono::steady_clock::now();
  auto waited = take(budget, 50, 5000ms);
  auto took = std::chrono::steady_clock::now() - start;
  releaser.join();
  ASSERT_TRUE(waited);
  // The bound lies a little under the 100 ms sleep to allow for timer differences.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 3s) << "woken by the release, not by its deadline";

  auto start2 = std::chrono::steady_clock::now();
  // The reservation in waited is still alive, so 50 + 60 = 110 does not fit and the full wait
  // passes.
  EXPECT_FALSE(take(budget, 60, 200ms)) << "50 of 100 are held";
  EXPECT_GE(std::chrono::steady_clock::now() - start2, 190ms);
}

runtime::task<http::response> answer_length(http::request& req) {
  auto body = co_await req.read_body();
  if (!body) co_return body.take_error();
  co_return http::text_response(200, "length=" + std::to_string(body->size()));
}

// Builds the head only; the caller appends the body. Each extra header must bring its own line
// end, because the last CRLF here is the blank line that closes the head.
std::string post(std::size_t length, std::string_view extra = "") {
  return "POST /manifest HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         std::string(extra) + "\r\n";
}

// In "HTTP/1.1 503" the version and the space take nine characters, so the status is the three
// from index 9.
std::string status_of(const std::optional<std::string>& res) { return res ? res->substr(9, 3) : "<none>"; }
std::string body_of(const std::optional<std::string>& res) {
  return res ? res->substr(res->find("\r\n\r\n") + 4) : "<none>";
}

TEST(BodyBudget, ServiceWaitsForRoomRefusesWhenNoneComesAndLetsSmallBodiesPass) {
  constexpr std::uint64_t capacity = 1024 * 1024;
  http::body_budget budget(capacity);
  auto routes = std::make_shared<http::router>();
  // The route allows 8 MiB, far above the 200,000 bytes sent, so the 503 cannot come from the
  // route's own limit.
  routes->add(http::method::post, "/manifest", 8 * 1024 * 1024, answer_length);
  http::server_limits limits;
  limits.bodies = &budget;
  limits.body_wait = 300ms;
  test_support::local_server server(routes, test_support::make_test_identity(), limits);
  const std::size_t large = 200'000;

  // Leaves 100,000 bytes free, too few for the large body of 200,000.
  auto held = take(budget, capacity - 100'000, 0ms);
  ASSERT_TRUE(held);
  {
    // No room within the wait: refused before the body is invited, and the connection ends.
    tls_test_client c;
    ASSERT_TRUE(c.connect(server.port()));
    // Only the head is sent. The first response read must be the 503; a 100 Continue in its place
    // would mean the body had been invited.
    ASSERT_TRUE(c.send(post(large, "Expect: 100-continue\r\n")));
    auto res = c.read_response();
    EXPECT_EQ(status_of(res), "503");
    EXPECT_EQ(body_of(res), http::server_busy_text);
    EXPECT_NE(res.value_or("").find("Connection: close"), std::string::npos);
  }
  {
    // A small body takes nothing from the budget.
    tls_test_client c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send(post(60'000) + std::string(60'000, 's')));
    EXPECT_EQ(body_of(c.read_response()), "length=60000");
  }
  {
    // Room that comes back while the request waits lets it through.
    tls_test_client c;
    ASSERT_TRUE(c.connect(server.port()));
    // The room comes back after 100 ms, inside the 300 ms the service is set to wait.
    std::thread releaser([&] {
      std::this_thread::sleep_for(100ms);
      held->reset();
    });
    ASSERT_TRUE(c.send(post(large) + std::string(large, 'l')));
    auto res = c.read_response();
    releaser.join();
    EXPECT_EQ(body_of(res), "length=" + std::to_string(large));
  }
  // Once answered, the request's bytes are back.
  for (int i = 0; i < 50 && budget.in_use() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
