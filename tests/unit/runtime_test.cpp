// The runtime's primitives: FIFO async mutex, events, abortable tasks, the blocking pool.
// Coroutine lambdas here take what they need as parameters: captures would dangle once the lambda is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"

using namespace zelk::runtime;
using namespace std::chrono_literals;

namespace {

// Shared by the queueing tasks and the test thread. The ordinary mutex guards the vector, since
// tasks may resume on different workers; the atomic counter is polled from the test thread without
// it.
struct order_log {
  std::mutex m;
  std::vector<int> seen;
  std::atomic<int> asked{0};
};

task<void> take_in_turn(async_mutex* m, order_log* log, int i) {
  // Counted before the lock is asked for, so the count proves that the task has started but not
  // that it is queued yet. The test adds a short sleep for that gap.
  ++log->asked;
  auto g = co_await m->lock();
  // Taken after the last suspension point, so the thread mutex is never held across a co_await.
  std::lock_guard l(log->m);
  log->seen.push_back(i);
}

// Hands the lock out of the coroutine, which lets the plain test thread own it through block_on.
task<async_lock> take(async_mutex* m) { co_return co_await m->lock(); }

// Plain integers suffice because count_inside touches them only while it holds the async mutex;
// the test reads them after joining every task.
struct overlap {
  int inside = 0, max_inside = 0, total = 0;
};

task<void> count_inside(async_mutex* m, overlap* o) {
  auto g = co_await m->lock();
  o->max_inside = std::max(o->max_inside, ++o->inside);
  // Suspending while inside gives the other tasks a chance to enter; if the mutex let one in,
  // max_inside would reach 2.
  co_await sleep_for(100us);
  --o->inside;
  ++o->total;
}

task<void> hold_until(async_mutex* m, cancel_token release) {
  auto g = co_await m->lock();
  co_await release.cancelled();
}

task<void> queue_behind(async_mutex* m, std::atomic<bool>* got_it) {
  auto g = co_await m->lock();
  *got_it = true;
}

// Polls against a deadline instead of joining, so a task that never ends fails the expectation
// rather than hanging the test.
bool ends_within(const task_handle& h, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!h.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return h.finished();
}

task<void> wait_for_cancel(cancel_token token, std::atomic<int>* woken) {
  co_await token.cancelled();
  ++*woken;
}

task<void> sleep_long(std::atomic<bool>* reached_end) {
  co_await sleep_for(3600s);
  *reached_end = true;
}

task<std::pair<int, std::thread::id>> on_pool() {
  co_return co_await blocking([] { return std::pair{42, std::this_thread::get_id()}; });
}

task<void> throwing_on_pool() {
  co_await blocking([] { throw std::runtime_error("x"); });
}

}  // namespace

TEST(AsyncMutex, GrantsInOrderOfAsking) {
  async_mutex m;
  order_log log;
  // The lock is taken before any task is spawned, so all eight have to queue and the order of
  // release is what gets measured.
  auto held = block_on(take(&m));
  std::vector<task_handle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(take_in_turn(&m, &log, i)));
    while (log.asked.load() <= i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);  // let it reach the queue before the next one asks
  }
  held.unlock();
  for (auto& t : tasks) block_on(t.join());
  ASSERT_EQ(log.seen.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(log.seen[i], i);
}

TEST(AsyncMutex, ManyTasksNeverOverlap) {
  async_mutex m;
  overlap o;
  std::vector<task_handle> tasks;
  for (int i = 0; i < 200; ++i) tasks.push_back(spawn(count_inside(&m, &o)));
  for (auto& t : tasks) block_on(t.join());
  EXPECT_EQ(o.max_inside, 1);
  EXPECT_EQ(o.total, 200);
}

TEST(AsyncMutex, AbortedWaiterEndsAndLeavesTheQueue) {
  async_mutex m;
  cancel_token release;
  auto holder = spawn(hold_until(&m, release));
  // Gives the holder time to own the lock before the two waiters ask for it.
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> first_got{false}, second_got{false};
  auto aborted = spawn(queue_behind(&m, &first_got));
  auto next = spawn(queue_behind(&m, &second_got));
  std::this_thread::sleep_for(20ms);
  aborted.abort();
  EXPECT_TRUE(ends_within(aborted, 1000ms));  // it ends while the lock is still held elsewhere
  EXPECT_FALSE(first_got);
  release.cancel();
  EXPECT_TRUE(ends_within(next, 1000ms));  // the lock passes over the aborted waiter
  EXPECT_TRUE(second_got);
  EXPECT_TRUE(ends_within(holder, 1000ms));
  // Every task has ended here, so a lock that is still taken would mean a grant was left behind
  // with the aborted waiter.
  EXPECT_TRUE(m.try_lock().owns());
}

TEST(CancelToken, CancelWakesEveryWaiterAndStaysSet) {
  cancel_token token;
  // The tasks wait on the copy while the original is cancelled, which shows that copies share one
  // state.
  auto clone = token;
  std::atomic<int> woken{0};
  std::vector<task_handle> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(spawn(wait_for_cancel(clone, &woken)));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  token.cancel();
  for (auto& t : tasks) block_on(t.join());
  EXPECT_EQ(woken.load(), 5);
  EXPECT_TRUE(clone.is_cancelled());
  block_on(clone.cancelled());  // already set: completes at once
}

TEST(TaskHandle, AbortEndsASleepingTaskAndJoinWaits) {
  std::atomic<bool> reached_end{false};
  auto h = spawn(sleep_long(&reached_end));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h.finished());
  h.abort();
  // The task sleeps for an hour, so the join can return promptly only because of the abort.
  block_on(h.join());
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(reached_end.load());
}

TEST(Blocking, RunsOffTheWorkersAndReturnsTheValue) {
  auto [value, where] = block_on(on_pool());
  EXPECT_EQ(value, 42);
  EXPECT_NE(where, std::this_thread::get_id());
  // The exception crosses from the pool thread through the awaiting coroutine and out of block_on
  // with its type intact.
  EXPECT_THROW(block_on(throwing_on_pool()), std::runtime_error);
}
