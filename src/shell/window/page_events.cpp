// Native events to the page: queued from any thread, handed to the page's listeners in batches on the GTK
// thread.
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "json/writer.hpp"
#include "shell/window/bridge_script.hpp"
#include "shell/window/window_parts.hpp"

namespace zelk::shell::window {

namespace {

gboolean flush_events(gpointer data) {
  auto* w = static_cast<main_window*>(data);
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard g(w->events.m);
    batch.swap(w->events.queue);
    w->events.flush_scheduled = false;
  }
  if (batch.empty()) return G_SOURCE_REMOVE;
  // One script per batch: a burst of progress events costs one evaluation, not one each.
  // Each event is [name, payload], the payload written as the event's source made it.
  json::writer events;
  events.begin_array();
  for (const auto& [name, payload] : batch) {
    events.begin_array();
    events.string(name);
    events.raw(payload);
    events.end_array();
  }
  events.end_array();
  const std::string list = events.take();
  // The batch travels as a string literal parsed by the page, so no payload is ever read as code.
  std::string script = "window." + std::string(bridge_deliver_function) + "&&window." +
                       std::string(bridge_deliver_function) + "(" + json::quote(list) + ")";
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

void deliver_event(main_window& w, std::string_view name, const std::string& payload_json) {
  std::lock_guard g(w.events.m);
  w.events.queue.emplace_back(std::string(name), payload_json.empty() ? "null" : payload_json);
  if (!w.events.flush_scheduled) {
    w.events.flush_scheduled = true;
    g_idle_add(flush_events, &w);
  }
}

}  // namespace zelk::shell::window
