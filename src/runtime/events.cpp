// The event sink of the process.
#include "runtime/events.hpp"

#include <mutex>

namespace zelk::runtime {

namespace {
std::mutex sink_mutex;
event_sink& sink() {
  static event_sink s;
  return s;
}
}  // namespace

void set_event_sink(event_sink s) {
  std::lock_guard g(sink_mutex);
  sink() = std::move(s);
}

void emit_event(std::string_view name, const std::string& payload_json) {
  event_sink s;
  {
    std::lock_guard g(sink_mutex);
    s = sink();
  }
  if (s) s(name, payload_json);
}

}  // namespace zelk::runtime
