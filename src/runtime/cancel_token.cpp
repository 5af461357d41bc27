// Cancellation tokens share one event among their clones.
#include "runtime/cancel_token.hpp"

namespace zelk::runtime {

cancel_token::cancel_token() : event_(std::make_shared<async_event>()) {}

}  // namespace zelk::runtime
