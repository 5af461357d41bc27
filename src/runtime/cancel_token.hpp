// Cancellation shared by clones: cancelling sets it for good and wakes every waiter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime/async_event.hpp"

namespace zelk::runtime {

class cancel_token {
 public:
  cancel_token();
  void cancel() const { event_->set(); }
  bool is_cancelled() const { return event_->is_set(); }
  // Completes when the token is cancelled.
  boost::asio::awaitable<void> cancelled() const { return event_->wait(); }

 private:
  std::shared_ptr<async_event> event_;
};

}  // namespace zelk::runtime
