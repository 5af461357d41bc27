// The coroutines parked on an asynchronous event or lock, each woken exactly once: handed on, or cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

namespace zelk::runtime {

struct parked_waiter {
  std::uint64_t id;
  std::function<void(bool cancelled)> wake;
};

using waiter_list = std::list<parked_waiter>;

// Takes the waiter `id` out of the list and answers its wake-up; empty when it was already woken.
inline std::function<void(bool)> take_waiter(waiter_list& waiters, std::uint64_t id) {
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id == id) {
      auto wake = std::move(it->wake);
      waiters.erase(it);
      return wake;
    }
  }
  return {};
}

}  // namespace zelk::runtime
