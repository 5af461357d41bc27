// The main window's parts, one file each: the window and its webview (window.cpp), the program's page and
// the navigation lock (page_scheme.cpp), page calls (page_calls.cpp), events to the page (page_events.cpp),
// drag and drop (drag_drop.cpp) and automation (automation.cpp). One main_window object holds their state
// and reaches every GTK and WebKit callback as its user data.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/services.hpp"
#include "shell/window/facilities.hpp"

namespace zelk::shell::window {

struct main_window {
  services* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool automation = false;
  bool timing = false;
  bool view_handed_to_automation = false;
  std::unique_ptr<gtk_facilities> facilities;
  gint64 started_us = 0;
  bool first_paint_logged = false;

  // Drag and drop in progress over the webview.
  struct drag_state {
    bool active = false;
    bool data_requested = false;
    bool have_paths = false;
    bool dropping = false;
    std::vector<std::string> paths;
    int x = 0, y = 0;
    guint pending_leave = 0;
  };
  drag_state drag;

  // Events on their way to the page: queued from any thread, handed over in batches on the GTK thread.
  struct event_queue {
    std::mutex m;
    std::deque<std::pair<std::string, std::string>> queue;
    bool flush_scheduled = false;
  };
  event_queue events;
};

// True for an address on the program's own page origin.
bool is_own_page_uri(const char* uri);

// Serves the embedded page under the program's scheme in `context`, as a secure, CORS-enabled scheme.
void register_page_scheme(WebKitWebContext* context);

// Keeps the view on the program's page: no navigation elsewhere, no new windows.
void lock_navigation(WebKitWebView* view);

// Injects the page bridge ahead of the page's own scripts and routes its calls to the dispatcher.
void connect_page_calls(main_window& w, WebKitUserContentManager* content);

// Queues an event for the page; any thread.
void deliver_event(main_window& w, std::string_view name, const std::string& payload_json);

// Files dragged over the view reach the page as drag events; WebKit never loads them.
void connect_drag_and_drop(main_window& w);

// Lets WebKitWebDriver sessions start in `context` and drive the main window's view.
void allow_automation(main_window& w, WebKitWebContext* context);

}  // namespace zelk::shell::window
