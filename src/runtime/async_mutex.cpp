// FIFO asynchronous mutex: release hands the lock straight to the oldest waiter.
#include "runtime/async_mutex.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace zelk::runtime {

namespace asio = boost::asio;

async_lock& async_lock::operator=(async_lock&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void async_lock::unlock() {
  if (m_) {
    m_->release();
    m_ = nullptr;
  }
}

async_lock async_mutex::try_lock() {
  std::lock_guard g(state_);
  if (held_) return async_lock();
  held_ = true;
  return async_lock(this);
}

asio::awaitable<async_lock> async_mutex::lock() {
  {
    std::lock_guard g(state_);
    if (!held_) {
      held_ = true;
      co_return async_lock(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Runs at most once: either the lock is handed over or the wait is cancelled, never both.
        auto wake = [shared](bool cancelled) {
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, [shared, cancelled]() mutable {
            // The slot belongs to the waiter's executor: it is cleared there, not on the releasing thread.
            auto own_slot = asio::get_associated_cancellation_slot(*shared);
            if (own_slot.is_connected()) own_slot.clear();
            std::move(*shared)(cancelled ? asio::error::operation_aborted : boost::system::error_code{});
          });
        };
        std::unique_lock g(state_);
        if (!held_) {
          held_ = true;
          g.unlock();
          wake(false);
          return;
        }
        std::uint64_t id = next_id_++;
        // Assigned before the waiter is visible to release(), so nothing else touches the slot meanwhile.
        if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel_waiter(id); });
        waiters_.push_back(parked_waiter{id, std::move(wake)});
      },
      asio::use_awaitable);
  co_return async_lock(this);
}

void async_mutex::cancel_waiter(std::uint64_t id) {
  std::function<void(bool)> wake;
  {
    std::lock_guard g(state_);
    wake = take_waiter(waiters_, id);
  }
  // Not found: the lock was already handed to this waiter, which then resumes holding it.
  if (wake) wake(true);
}

void async_mutex::release() {
  std::function<void(bool)> next;
  {
    std::lock_guard g(state_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock stays held: ownership passes to the oldest waiter.
    next = std::move(waiters_.front().wake);
    waiters_.pop_front();
  }
  next(false);
}

}  // namespace zelk::runtime
