// Events from native code to every window, through the sink the shell installs on the run's hub.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zelk::runtime {

using event_sink = std::function<void(std::string_view name, const std::string& payload_json)>;

// One per run, owned by the services object; the window's sink may be installed after tasks started.
class event_hub {
 public:
  event_hub() = default;
  event_hub(const event_hub&) = delete;
  event_hub& operator=(const event_hub&) = delete;

  void set_sink(event_sink sink);

  // Emits an event to all windows; without a sink the event is dropped (no window, no listener).
  // The sink runs outside the hub's lock, so it may emit again.
  void emit(std::string_view name, const std::string& payload_json) const;

 private:
  mutable std::mutex lock_;
  event_sink sink_;
};

}  // namespace zelk::runtime
