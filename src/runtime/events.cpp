// The run's event hub.
#include "runtime/events.hpp"

namespace zelk::runtime {

// Replaces the previous sink; an empty one makes emit() drop events again.
void event_hub::set_sink(event_sink sink) {
  std::lock_guard g(lock_);
  sink_ = std::move(sink);
}

void event_hub::emit(std::string_view name, const std::string& payload_json) const {
  event_sink s;
  {
    std::lock_guard g(lock_);
    // The copy keeps the sink alive for this call even if set_sink() replaces it meanwhile.
    s = sink_;
  }
  if (s) s(name, payload_json);
}

}  // namespace zelk::runtime
