// Worker threads, task spawning and abortion, and the blocking pool.
#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "runtime/events.hpp"

namespace zelk::runtime {

namespace {

constexpr unsigned min_worker_threads = 4;
constexpr unsigned max_worker_threads = 16;
// A durable flush holds its thread for the length of a journal commit, milliseconds on a busy disk: a batch
// receives up to 16 files at once, each flushing its data and then its folder.
constexpr unsigned blocking_threads = 16;

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, min_worker_threads, max_worker_threads);
}

struct workers {
  asio::io_context context{static_cast<int>(worker_count())};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> threads;

  workers() {
    for (unsigned i = 0; i < worker_count(); ++i) threads.emplace_back([this] { context.run(); });
    // The runtime lives for the whole run; its threads are never joined.
    for (auto& t : threads) t.detach();
  }
};

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

[[noreturn]] void end_on_escaped_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fatal(std::string("task failed: ") + ex.what());
  } catch (...) {
    fatal("task failed with an unknown exception");
  }
}

}  // namespace

asio::io_context& io() {
  static auto* w = new workers;  // never destroyed: tasks may run until the process ends
  return w->context;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(blocking_threads);
  return *pool;
}

task_handle spawn(task<void> t) {
  auto strand = asio::make_strand(io());
  task_handle h;
  h.state_ = std::make_shared<task_handle::state>(strand);
  auto st = h.state_;
  asio::co_spawn(strand, std::move(t), asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   if (e && !is_cancellation(e)) end_on_escaped_exception(e);
                   st->done.set();
                 }));
  return h;
}

void spawn_detached(task<void> t) { spawn_detached_on(asio::make_strand(io()), std::move(t)); }

void spawn_detached_on(asio::any_io_executor strand, task<void> t) {
  asio::co_spawn(strand, std::move(t), [](std::exception_ptr e) {
    if (e && !is_cancellation(e)) end_on_escaped_exception(e);
  });
}

void task_handle::abort() const {
  if (!state_) return;
  auto st = state_;
  // The signal belongs to the task's strand: emit it there, never from another thread.
  asio::post(st->done_executor(), [st] { st->signal.emit(asio::cancellation_type::terminal); });
}

task<void> task_handle::join() const {
  if (!state_) co_return;
  co_await state_->done.wait();
}

task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace zelk::runtime
