// The whole-body budget: waiters look again whenever bytes come back, up to their own deadline; large bodies
// given back are followed by a trim of the allocator, whose free pages would otherwise stay with the process.
#include "http/body_budget.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/memory_trim.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http {

namespace asio = boost::asio;

body_budget::reservation& body_budget::reservation::operator=(reservation&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
  }
  return *this;
}

void body_budget::reservation::reset() {
  if (!budget_) return;
  budget_->give_back(bytes_);
  budget_ = nullptr;
}

std::optional<body_budget::reservation> body_budget::try_take(std::uint64_t bytes,
                                                              std::shared_ptr<runtime::async_event>& freed) {
  std::lock_guard g(lock_);
  if (bytes <= capacity_ - used_) {
    used_ += bytes;
    return reservation(this, bytes);
  }
  freed = freed_;
  return std::nullopt;
}

void body_budget::give_back(std::uint64_t bytes) {
  std::shared_ptr<runtime::async_event> freed;
  {
    std::lock_guard g(lock_);
    used_ -= bytes;
    freed = std::exchange(freed_, std::make_shared<runtime::async_event>());
  }
  freed->set();
  if (bytes >= trim_after_body_bytes) runtime::trim_freed_memory_soon();
}

asio::awaitable<std::optional<body_budget::reservation>> body_budget::reserve(
    std::uint64_t bytes, std::chrono::steady_clock::duration wait) {
  using namespace asio::experimental::awaitable_operators;
  if (bytes > capacity_) co_return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    std::shared_ptr<runtime::async_event> freed;
    if (auto taken = try_take(bytes, freed)) co_return taken;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    // The event was taken under the lock, so bytes given back after the look above always wake this wait.
    auto woke = co_await (freed->wait() || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 1) {
      // One last look: bytes may have come back just as the time ran out.
      co_return try_take(bytes, freed);
    }
  }
}

std::uint64_t body_budget::in_use() {
  std::lock_guard g(lock_);
  return used_;
}

body_budget& whole_body_budget() {
  static body_budget budget(whole_body_budget_bytes);
  return budget;
}

}  // namespace zelk::http
