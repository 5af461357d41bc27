// The page-side bridge (bridge.js beside this file, built in as text), injected into the main frame ahead of
// the page's own scripts.
#pragma once

#include <string_view>

namespace zelk::shell::window {

// Creates window.__ZELK__ (see ui/BRIDGE.md) over the "zelk" script message handler, and the hidden
// delivery function through which native code hands events to the page's listeners.
extern const std::string_view bridge_script;

// The name of that delivery function: window[name](jsonTextOfEventList).
inline constexpr std::string_view bridge_deliver_function = "__ZELK_DELIVER__";

}  // namespace zelk::shell::window
