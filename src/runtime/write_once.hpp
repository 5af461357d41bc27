// A process-wide value made on first use and never changed afterwards; later reads take no lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace zelk {

template <class T>
class write_once {
 public:
  // The first offered value wins; later offers are discarded. Answers the stored value.
  const T& offer(T value) {
    std::lock_guard lock(fill_);
    if (const T* p = stored_.load(std::memory_order_acquire)) return *p;
    auto* p = new T(std::move(value));  // lives for the whole run, like the process-wide stores
    stored_.store(p, std::memory_order_release);
    return *p;
  }

  // Makes the value with make() unless it exists; make() may run concurrently in several callers.
  template <class F>
  const T& get_or_make(F&& make) {
    if (const T* p = get()) return *p;
    return offer(make());
  }

  const T* get() const { return stored_.load(std::memory_order_acquire); }

 private:
  std::mutex fill_;
  std::atomic<T*> stored_{nullptr};
};

}  // namespace zelk
