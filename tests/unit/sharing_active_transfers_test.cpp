// The active-transfer registry: its bound, the order of its refusals, cancellation, the listing, and the
// guard that lets go of a registration however the download ends.
#include "sharing/active_transfers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "json/record.hpp"

namespace {

namespace asio = boost::asio;
namespace sharing = zelk::sharing;
using zelk::uuid;

std::vector<sharing::active_transfer_guard> fill(sharing::active_transfer_registry& reg, std::size_t n) {
  // The guards are the registrations: the caller has to keep the returned vector, because
  // destroying an element frees its slot.
  std::vector<sharing::active_transfer_guard> held;
  for (std::size_t i = 0; i < n; ++i) {
    auto g = reg.register_transfer(uuid::v4());
    // A non-fatal check, since the fatal kind cannot be used in a function that returns a value. A
    // refusal leaves the vector shorter than asked.
    EXPECT_TRUE(g) << g.error_text();
    if (g) held.push_back(std::move(*g));
  }
  return held;
}

TEST(active_transfers, thirty_two_register_and_the_thirty_third_is_refused_until_one_ends) {
  sharing::active_transfer_registry reg;
  auto held = fill(reg, sharing::max_active_transfers);
  EXPECT_EQ(reg.size(), 32u);
  auto extra = reg.register_transfer(uuid::v4());
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error_text(), "Too many active transfers");
  // Destroying the last guard is what frees the slot. The registration made in the next line is a
  // temporary and is released again at the end of that statement.
  held.pop_back();
  EXPECT_TRUE(reg.register_transfer(uuid::v4())) << "a freed slot is taken again";
}

TEST(active_transfers, a_full_table_refuses_a_duplicate_as_full_and_a_free_one_as_duplicate) {
  sharing::active_transfer_registry reg;
  // 31 guards leave one free slot, which the id under test takes. Asking for the same id again
  // then breaks both rules at once, and the answer shows that the bound is checked before the
  // duplicate.
  auto held = fill(reg, sharing::max_active_transfers - 1);
  const uuid id = uuid::v4();
  auto first = reg.register_transfer(id);
  ASSERT_TRUE(first);
  auto full = reg.register_transfer(id);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error_text(), "Too many active transfers");
  // Back to 31 entries with the id still among them, so now only the duplicate rule can refuse.
  held.pop_back();
  auto duplicate = reg.register_transfer(id);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error_text(), "Transfer ID already exists");
  EXPECT_EQ(reg.size(), 31u) << "refusals change nothing";
}

TEST(active_transfers, a_moved_guard_releases_once_and_the_id_can_be_used_again) {
  sharing::active_transfer_registry reg;
  const uuid id = uuid::v4();
  {
    auto g = reg.register_transfer(id);
    ASSERT_TRUE(g);
    // The result keeps a moved-from guard that is destroyed at the end of the block, and that one
    // must release nothing. The optional lets the test end the live guard at a chosen moment.
    std::optional<sharing::active_transfer_guard> moved(std::move(*g));
    EXPECT_EQ(reg.size(), 1u);
    moved.reset();
    EXPECT_EQ(reg.size(), 0u);
    auto again = reg.register_transfer(id);
    ASSERT_TRUE(again) << "released ids are free";
  }
  EXPECT_EQ(reg.size(), 0u) << "the first guard's destruction did not release twice or leak";
}

TEST(active_transfers, cancel_trips_the_token_lists_it_cancelled_and_keeps_the_entry_until_the_guard_goes) {
  sharing::active_transfer_registry reg;
  const uuid id = uuid::v4();
  auto registered = reg.register_transfer(id);
  ASSERT_TRUE(registered);
  std::optional<sharing::active_transfer_guard> g(std::move(*registered));
  EXPECT_EQ(sharing::get_active_transfers(reg),
            R"([{"id":")" + id.hyphenated() + R"(","direction":"download","cancelled":false}])");
  EXPECT_FALSE(g->token().is_cancelled());

  auto answer = sharing::cancel_transfer(reg, id);
  ASSERT_TRUE(answer);
  // Success carries no data, so the answer is the JSON text null and not an empty string.
  EXPECT_EQ(*answer, "null");
  EXPECT_TRUE(g->token().is_cancelled());
  EXPECT_EQ(sharing::get_active_transfers(reg),
            R"([{"id":")" + id.hyphenated() + R"(","direction":"download","cancelled":true}])");
  // The entry is still registered because its guard lives, so a repeated cancel finds it and
  // changes nothing.
  EXPECT_TRUE(sharing::cancel_transfer(reg, id)) << "cancelling again succeeds again";

  g.reset();  // the download ends
  auto late = sharing::cancel_transfer(reg, id);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error_text(), "Transfer is no longer active");
  EXPECT_EQ(sharing::get_active_transfers(reg), "[]");
}

TEST(active_transfers, an_unknown_id_is_no_longer_active_in_an_empty_or_busy_table) {
  sharing::active_transfer_registry reg;
  EXPECT_EQ(sharing::cancel_transfer(reg, uuid::v4()).error_text(), "Transfer is no longer active");
  auto held = fill(reg, 3);
  EXPECT_EQ(sharing::cancel_transfer(reg, uuid::v4()).error_text(), "Transfer is no longer active");
  // A miss must not trip the token of some other transfer.
  for (const auto& g : held) EXPECT_FALSE(g.token().is_cancelled());
}

asio::awaitable<void> registered_then_waiting(sharing::active_transfer_registry* reg, uuid id, bool* started) {
  // The guard lives in the coroutine frame, so it goes when the coroutine ends or when its
  // suspended frame is destroyed. The registry is passed by pointer and has to outlive that frame.
  auto g = reg->register_transfer(id);
  if (!g) co_return;
  *started = true;
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(asio::use_awaitable);
}

// A download task that never resumes (its runtime goes away) still lets go of its registration.
TEST(active_transfers, an_abandoned_task_releases_its_registration) {
  // Declared before the context so that it is still there when the context's destruction runs the
  // guard's destructor.
  sharing::active_transfer_registry reg;
  bool started = false;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, registered_then_waiting(&reg, uuid::v4(), &started), asio::detached);
    // Runs only the handlers that are ready and returns, which leaves the coroutine suspended on
    // its one-hour timer with the guard held.
    ctx.poll();
    ASSERT_TRUE(started);
    EXPECT_EQ(reg.size(), 1u);
  }
  // Leaving the block destroyed the context with the pending wait, and with it the frame and its
  // guard.
  EXPECT_EQ(reg.size(), 0u);
}

}  // namespace
