// The delayed, shared trim of the heap.
#include "runtime/memory_trim.hpp"

#include <malloc.h>

#include <atomic>
#include <memory>

#include "runtime/runtime.hpp"

namespace zelk::runtime {

namespace {
std::atomic<bool> trim_pending{false};
}  // namespace

void trim_freed_memory_soon() {
  if (trim_pending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(io(), memory_trim_delay);
  timer->async_wait([timer](const boost::system::error_code&) {
    asio::post(blocking_pool(), [] {
      // Cleared first: what is freed while the pass runs asks for the next one.
      trim_pending = false;
      ::malloc_trim(0);
    });
  });
}

}  // namespace zelk::runtime
