// The bytes of whole request bodies held in memory at once, process-wide: a burst of large bodies waits its
// turn (or is refused) instead of growing the process without bound.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "runtime/async_event.hpp"

namespace zelk::http {

inline constexpr std::uint64_t whole_body_budget_bytes = 64 * 1024 * 1024;
// Bodies up to this size take nothing from the budget: the connection caps already bound what they hold.
inline constexpr std::uint64_t budget_free_body_bytes = 64 * 1024;
// How long a large body waits for room before its request is refused.
inline constexpr auto body_budget_wait = std::chrono::seconds(10);
// Giving bytes back after a body at least this large also gives the freed memory back to the system.
inline constexpr std::uint64_t trim_after_body_bytes = 1024 * 1024;
inline constexpr std::string_view server_busy_text = "Too many large requests at once; try again later";

class body_budget {
 public:
  explicit body_budget(std::uint64_t capacity) : capacity_(capacity) {}
  body_budget(const body_budget&) = delete;
  body_budget& operator=(const body_budget&) = delete;

  // Bytes taken from the budget; given back when it goes.
  class reservation {
   public:
    reservation() = default;
    reservation(reservation&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    reservation& operator=(reservation&& o) noexcept;
    reservation(const reservation&) = delete;
    reservation& operator=(const reservation&) = delete;
    ~reservation() { reset(); }
    void reset();

   private:
    friend class body_budget;
    reservation(body_budget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    body_budget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Takes `bytes` once they fit, waiting at most `wait` for others to give theirs back; nothing when they
  // did not fit in time (at once when they exceed the whole budget).
  boost::asio::awaitable<std::optional<reservation>> reserve(std::uint64_t bytes,
                                                             std::chrono::steady_clock::duration wait);
  std::uint64_t in_use();

 private:
  std::optional<reservation> try_take(std::uint64_t bytes, std::shared_ptr<runtime::async_event>& freed);
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  std::mutex lock_;
  std::uint64_t used_ = 0;
  // Set, and replaced by a fresh one, whenever bytes come back: every waiter looks again.
  std::shared_ptr<runtime::async_event> freed_ = std::make_shared<runtime::async_event>();
};

// The budget of every whole body this process reads.
body_budget& whole_body_budget();

}  // namespace zelk::http
