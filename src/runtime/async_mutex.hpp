// An asynchronous mutex granted in the order of asking; the lock is a guard object that unlocks on scope exit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>

#include "runtime/waiters.hpp"

namespace zelk::runtime {

class async_mutex;

class [[nodiscard]] async_lock {
 public:
  async_lock() = default;
  explicit async_lock(async_mutex* m) : m_(m) {}
  async_lock(async_lock&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  async_lock& operator=(async_lock&& o) noexcept;
  async_lock(const async_lock&) = delete;
  async_lock& operator=(const async_lock&) = delete;
  ~async_lock() { unlock(); }
  void unlock();
  bool owns() const { return m_ != nullptr; }

 private:
  async_mutex* m_ = nullptr;
};

class async_mutex {
 public:
  async_mutex() = default;
  async_mutex(const async_mutex&) = delete;
  async_mutex& operator=(const async_mutex&) = delete;

  // auto guard = co_await m.lock(); a cancelled wait throws operation_aborted and leaves the queue.
  boost::asio::awaitable<async_lock> lock();
  // Takes the lock only if it is free at once.
  async_lock try_lock();

 private:
  friend class async_lock;
  void release();
  void cancel_waiter(std::uint64_t id);

  std::mutex state_;
  bool held_ = false;
  std::uint64_t next_id_ = 0;
  // Each waiter resumes on its own executor once the lock is handed to it (or its wait is cancelled).
  waiter_list waiters_;
};

}  // namespace zelk::runtime
