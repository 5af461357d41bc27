// Events from native code to every window; the shell installs the sink that delivers them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelk::runtime {

using event_sink = std::function<void(std::string_view name, const std::string& payload_json)>;

// Installed once by the shell at start-up, before any task runs.
void set_event_sink(event_sink sink);

// Emits an event to all windows; without a sink the event is dropped (no window, no listener).
void emit_event(std::string_view name, const std::string& payload_json);

}  // namespace zelk::runtime
