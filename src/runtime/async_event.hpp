// A one-shot event that any number of tasks can await; setting it wakes them all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/waiters.hpp"

namespace zelk::runtime {

class async_event {
 public:
  async_event() = default;
  async_event(const async_event&) = delete;
  async_event& operator=(const async_event&) = delete;

  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Completes once the event is set (at once when it already is). A cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait();

 private:
  void add_waiter(std::uint64_t id, std::function<void(bool)> wake);
  void cancel_waiter(std::uint64_t id);

  std::atomic<bool> set_{false};
  std::mutex mutex_;
  waiter_list waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace zelk::runtime
