// The asynchronous runtime: worker threads, detached and abortable tasks, timers and the blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <mutex>

#include "runtime/async_event.hpp"
#include "runtime/fatal.hpp"
#include "runtime/task.hpp"

namespace zelk::runtime {

namespace asio = boost::asio;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The process-wide io_context; its worker threads start on first use and run for the whole run.
asio::io_context& io();
inline asio::any_io_executor executor() { return io().get_executor(); }

// Waits, on the calling thread, for a task's value: for tests and the test shell, never on a worker.
template <class T>
T block_on(task<T> t);

// A running task that can be aborted and awaited until it has ended.
class task_handle {
 public:
  task_handle() = default;
  bool finished() const { return state_ && state_->done.is_set(); }
  // Asks the task to stop at its next cancellable wait (terminal cancellation).
  void abort() const;
  // Waits until the task has ended, whatever its outcome.
  task<void> join() const;

 private:
  struct state {
    explicit state(asio::any_io_executor ex) : strand(std::move(ex)) {}
    const asio::any_io_executor& done_executor() const { return strand; }
    asio::any_io_executor strand;
    async_event done;
    asio::cancellation_signal signal;
  };
  std::shared_ptr<state> state_;
  friend task_handle spawn(task<void> t);
};

// Starts a task on the runtime. An exception escaping a task is an impossible state: the process ends.
task_handle spawn(task<void> t);

// Starts a task and lets go of it.
void spawn_detached(task<void> t);
// The same on a given strand, for I/O objects that were made on it (their timers must share the strand).
void spawn_detached_on(asio::any_io_executor strand, task<void> t);

task<void> sleep_for(std::chrono::steady_clock::duration d);

// The pool for blocking work (file input and output, hashing, directory scans).
asio::thread_pool& blocking_pool();

namespace detail {

template <class F>
auto blocking_impl(std::shared_ptr<F> fn) -> task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto ex = co_await asio::this_coro::executor;
  auto run = [ex, fn](auto handler) mutable {
    asio::post(blocking_pool(), [ex, fn, handler = std::move(handler)]() mutable {
      std::optional<V> value;
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          value.emplace();
        } else {
          value.emplace((*fn)());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(ex, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
        std::move(handler)(failure, std::move(value));
      });
    });
  };
  std::optional<V> value =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<V>)>(
          std::move(run), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's value.
// Not a coroutine itself: g++ 12 mishandles closures holding strings when they are coroutine parameters,
// so the closure travels behind a shared pointer.
template <class F>
auto blocking(F fn) -> task<std::invoke_result_t<F&>> {
  return detail::blocking_impl<F>(std::make_shared<F>(std::move(fn)));
}

}  // namespace zelk::runtime

#include "runtime/runtime_impl.hpp"
