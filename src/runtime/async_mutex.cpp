// FIFO asynchronous mutex: release hands the lock straight to the oldest waiter.
#include "runtime/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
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
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared] {
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, [shared]() mutable { std::move(*shared)(); });
        };
        std::unique_lock g(state_);
        if (!held_) {
          held_ = true;
          g.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return async_lock(this);
}

void async_mutex::release() {
  std::function<void()> next;
  {
    std::lock_guard g(state_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock stays held: ownership passes to the oldest waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace zelk::runtime
