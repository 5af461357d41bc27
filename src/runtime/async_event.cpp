// One-shot event: waiters are completion handlers queued under a plain mutex that is never held across a wait.
#include "runtime/async_event.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace zelk::runtime {

namespace asio = boost::asio;

// The flag and the list change under one lock, so a waiter is either in the swapped list or finds
// the flag set in add_waiter(). A second call finds an empty list and wakes nobody.
void async_event::set() {
  waiter_list woken;
  {
    std::lock_guard g(mutex_);
    set_.store(true, std::memory_order_release);
    woken.swap(waiters_);
  }
  // Run after the mutex is released, so a wake that comes back to this event cannot deadlock.
  for (auto& w : woken) w.wake(false);
}

void async_event::add_waiter(std::uint64_t id, std::function<void(bool)> wake) {
  std::unique_lock g(mutex_);
  // wait() looked at the flag without the lock, so set() may have run since; parking now would
  // leave the waiter asleep for good.
  if (is_set()) {
    g.unlock();
    wake(false);
    return;
  }
  waiters_.push_back(parked_waiter{id, std::move(wake)});
}

void async_event::cancel_waiter(std::uint64_t id) {
  std::function<void(bool)> wake;
  {
    std::lock_guard g(mutex_);
    wake = take_waiter(waiters_, id);
  }
  // Empty when set() has already taken this waiter, which then completes normally instead of as
  // cancelled.
  if (wake) wake(true);
}

asio::awaitable<void> async_event::wait() {
  if (is_set()) co_return;
  std::uint64_t id;
  {
    std::lock_guard g(mutex_);
    id = next_id_++;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this, id](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // std::function needs a copyable target and the completion handler can only be moved, so
        // it is held through a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto fired = std::make_shared<std::atomic<bool>>(false);
        if (slot.is_connected()) {
          // Assigned before the waiter is parked, so that a parked waiter can already be cancelled
          // by its id.
          slot.assign([this, id](asio::cancellation_type) { cancel_waiter(id); });
        }
        add_waiter(id, [shared, fired](bool cancelled) {
          // The handler may be completed only once; whichever wake comes first wins and later ones
          // do nothing.
          if (fired->exchange(true)) return;
          auto ex = asio::get_associated_executor(*shared);
          auto slot = asio::get_associated_cancellation_slot(*shared);
          if (slot.is_connected()) slot.clear();
          // Posted rather than called, so the task resumes on its own executor and not inside
          // set() or the cancellation.
          asio::post(ex, [shared, cancelled]() mutable {
            std::move (*shared)(cancelled ? asio::error::operation_aborted : boost::system::error_code{});
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace zelk::runtime
