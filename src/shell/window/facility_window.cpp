// Window and webview facts for the page, in physical pixels: sizes, positions, monitors, the pointer,
// window states, the theme; the maximise toggle and the developer tools.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <string>

#include "json/writer.hpp"
#include "shell/commands.hpp"
#include "shell/window/facility_parts.hpp"

namespace zelk::shell::window {

namespace {

// Page commands are split by key prefix and matched by name in a chain of comparisons; each match
// yields a JSON text or an error. An empty optional means the name is not known here, and it
// travels up to become a false return with no reply sent. GDK is asked afresh on each call, so
// nothing is cached between calls. Geometry is read in logical units and multiplied by a scale
// factor just before it is written as JSON. The two toggles act on the window or the webview and
// answer null.
constexpr std::string_view window_prefix = "plugin:window|";
constexpr std::string_view webview_prefix = "plugin:webview|";

// GDK works in logical pixels; the page is told physical ones, as the screen counts them.
struct scaled {
  // Whole scale factor of a widget or monitor: with factor 2, a logical width of 800 becomes 1600.
  int factor;
  int operator()(int logical) const { return logical * factor; }
};

std::string size_json(int width, int height) {
  json::writer w;
  write_size(w, width, height);
  return w.take();
}

std::string position_json(int x, int y) {
  json::writer w;
  write_position(w, x, y);
  return w.take();
}

std::string bool_json(bool b) { return b ? "true" : "false"; }

// Falls back to a number counted from one when the model is null or empty, so the monitor at index
// 0 becomes "Monitor 1".
std::string monitor_name(GdkMonitor* monitor, int index) {
  const char* model = gdk_monitor_get_model(monitor);
  if (model && *model) return model;
  return "Monitor " + std::to_string(index + 1);
}

// Finds the display's index for a monitor by pointer comparison; a monitor that is not listed gets
// 0. The index only serves the fallback name.
int monitor_index(GdkDisplay* display, GdkMonitor* monitor) {
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return 0;
}

// Appends one monitor object to a writer the caller owns, so the same code serves a single monitor
// and the elements of an array. Sizes and positions use this monitor's own factor, not the
// window's.
void monitor_to(json::writer& w, GdkDisplay* display, GdkMonitor* monitor) {
  scaled px{gdk_monitor_get_scale_factor(monitor)};
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  w.begin_object();
  w.key("name");
  w.string(monitor_name(monitor, monitor_index(display, monitor)));
  w.key("size");
  write_size(w, px(geometry.width), px(geometry.height));
  w.key("position");
  write_position(w, px(geometry.x), px(geometry.y));
  w.key("workArea");
  w.begin_object();
  w.key("position");
  write_position(w, px(work.x), px(work.y));
  w.key("size");
  write_size(w, px(work.width), px(work.height));
  w.end_object();
  w.key("scaleFactor");
  w.number(static_cast<std::uint64_t>(gdk_monitor_get_scale_factor(monitor)));
  w.end_object();
}

std::string monitor_json(GdkDisplay* display, GdkMonitor* monitor) {
  // A null monitor is a valid answer, written as JSON null rather than reported as an error.
  if (!monitor) return "null";
  json::writer w;
  monitor_to(w, display, monitor);
  return w.take();
}

std::string all_monitors_json(GdkDisplay* display) {
  json::writer w;
  w.begin_array();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    monitor_to(w, display, gdk_display_get_monitor(display, i));
  w.end_array();
  return w.take();
}

// The monitor that holds a point given in physical pixels; none when the point is off every screen.
result<std::string> monitor_at(GdkDisplay* display, const command_call& call) {
  // Both coordinates are required; a missing or unreadable one ends the call with its read error
  // before any monitor is examined.
  auto x = read_arg<double>(call, "x");
  if (!x) return x.take_error();
  auto y = read_arg<double>(call, "y");
  if (!y) return y.take_error();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    int f = gdk_monitor_get_scale_factor(m);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    // GDK geometry is logical, so the physical point is divided by this monitor's factor before
    // comparing. With factor 2 and a monitor at x 0 that is 1920 wide, x 3000 becomes 1500 and
    // lies inside.
    double lx = *x / f, ly = *y / f;
    // The left and top edges belong to the monitor, the right and bottom ones do not, so a logical
    // x on the border of two adjacent monitors matches only the right-hand one. The first match in
    // display order wins.
    if (lx >= g.x && lx < g.x + g.width && ly >= g.y && ly < g.y + g.height) return monitor_json(display, m);
  }
  return std::string("null");
}

// Before the widget is realized it has no GdkWindow; the zero state then makes each flag test in
// window_answer false.
GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

constexpr std::string_view light_theme = "light";
constexpr std::string_view dark_theme = "dark";

// Reports dark when either the application's preference or the theme's name says so; without GTK
// settings the answer is light.
std::string theme_json() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return json::quote(light_theme);
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // g_object_get hands back a newly allocated string for the theme name, so it is copied into name
  // and then freed here. The closing nullptr ends the argument list and must stay last.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  // A theme's dark variant is named "Adwaita-dark" or "Adwaita:dark" by convention.
  bool dark = prefer_dark || name.ends_with("-dark") || name.ends_with(":dark") || name.ends_with("-Dark");
  return json::quote(dark ? dark_theme : light_theme);
}

result<std::string> cursor_position(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("Command plugin:window|cursor_position: this display has no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The pointer's position is logical and is scaled by the factor of the window, not by that of
  // the monitor under the pointer.
  scaled px{gtk_widget_get_scale_factor(GTK_WIDGET(window))};
  return position_json(px(x), px(y));
}

// The toplevel's frame on the screen (the window manager's decorations included, when it draws any).
GdkRectangle frame_of(GtkWindow* window) {
  // Stays all zeros while the window has no GdkWindow, so outer size and position are then
  // answered as 0 rather than as an error.
  GdkRectangle frame{};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_frame_extents(gdk, &frame);
  return frame;
}

// The outer optional tells whether the name is known, the inner result whether the command
// succeeded. A known command that fails must return an error, not nullopt, or the caller would
// treat it as unhandled.
std::optional<result<std::string>> window_answer(GtkWindow* window, WebKitWebView* view, std::string_view command,
                                                 const command_call& call) {
  GtkWidget* widget = GTK_WIDGET(window);
  GtkWidget* content = GTK_WIDGET(view);
  scaled px{gtk_widget_get_scale_factor(widget)};
  GdkDisplay* display = gtk_widget_get_display(widget);
  // Read once, before any command acts; the state answers and the maximise toggle below all work
  // from this snapshot.
  GdkWindowState state = window_state(window);
  if (command == "title") {
    const char* title = gtk_window_get_title(window);
    // GTK returns null for a window without a title; the page then gets an empty JSON string.
    return json::quote(title ? title : "");
  }
  if (command == "scale_factor") return std::to_string(px.factor);
  if (command == "inner_size")
    return size_json(px(gtk_widget_get_allocated_width(content)), px(gtk_widget_get_allocated_height(content)));
  if (command == "outer_size") {
    GdkRectangle frame = frame_of(window);
    return size_json(px(frame.width), px(frame.height));
  }
  if (command == "inner_position") {
    int x = 0, y = 0;
    // The origin is that of the content widget's GdkWindow in root coordinates; x and y stay 0
    // when there is none yet.
    if (GdkWindow* gdk = gtk_widget_get_window(content)) gdk_window_get_origin(gdk, &x, &y);
    return position_json(px(x), px(y));
  }
  if (command == "outer_position") {
    GdkRectangle frame = frame_of(window);
    return position_json(px(frame.x), px(frame.y));
  }
  if (command == "available_monitors") return all_monitors_json(display);
  if (command == "current_monitor") {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // A window not yet realized is on no monitor, which the page sees as null.
    return monitor_json(display, gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
  }
  if (command == "primary_monitor") {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // Without a primary set by the user, the first monitor is the one the desktop treats as primary.
    if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    return monitor_json(display, primary);
  }
  if (command == "monitor_from_point") return monitor_at(display, call);
  if (command == "cursor_position") return cursor_position(window);
  if (command == "theme") return theme_json();
  if (command == "is_focused") return bool_json(gtk_window_is_active(window));
  if (command == "is_visible") return bool_json(gtk_widget_get_visible(widget));
  if (command == "is_enabled") return bool_json(gtk_widget_get_sensitive(widget));
  if (command == "is_decorated") return bool_json(gtk_window_get_decorated(window));
  if (command == "is_resizable") return bool_json(gtk_window_get_resizable(window));
  if (command == "is_closable") return bool_json(gtk_window_get_deletable(window));
  // GTK offers maximising a window exactly when it can be resized; minimising is always offered.
  if (command == "is_maximizable") return bool_json(gtk_window_get_resizable(window));
  if (command == "is_minimizable") return bool_json(true);
  // The mask leaves either zero or the flag's bit, and the conversion to bool turns any non-zero
  // value into true.
  if (command == "is_maximized") return bool_json(state & GDK_WINDOW_STATE_MAXIMIZED);
  if (command == "is_minimized") return bool_json(state & GDK_WINDOW_STATE_ICONIFIED);
  if (command == "is_fullscreen") return bool_json(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (command == "is_always_on_top") return bool_json(state & GDK_WINDOW_STATE_ABOVE);
  if (command == "internal_toggle_maximize") {
    // A window that cannot be resized is left as it is, yet the page still gets null. The reply
    // does not wait for the window manager to carry out the change.
    if (gtk_window_get_resizable(window)) {
      if (state & GDK_WINDOW_STATE_MAXIMIZED)
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
    }
    return std::string("null");
  }
  return std::nullopt;
}

void toggle_devtools(WebKitWebView* view) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector has a web view of its own only while it is open, so a non-null one means this
  // call should close it.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
    return;
  }
  // Off until asked for: the page's context menu offers no inspector otherwise.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  webkit_web_inspector_show(inspector);
}

// Same contract as window_answer: nullopt for an unknown name. The scale factor is taken from the
// webview itself.
std::optional<result<std::string>> webview_answer(GtkWindow* window, WebKitWebView* view, std::string_view command) {
  GtkWidget* content = GTK_WIDGET(view);
  scaled px{gtk_widget_get_scale_factor(content)};
  if (command == "webview_size")
    return size_json(px(gtk_widget_get_allocated_width(content)), px(gtk_widget_get_allocated_height(content)));
  if (command == "webview_position") {
    // Where the webview sits inside its window's content area.
    int x = 0, y = 0;
    // Translates the webview's top-left corner into the window's coordinates. If GTK cannot
    // translate, it stores nothing and the zeros set above are answered.
    gtk_widget_translate_coordinates(content, GTK_WIDGET(window), 0, 0, &x, &y);
    return position_json(px(x), px(y));
  }
  if (command == "internal_toggle_devtools") {
    toggle_devtools(view);
    return std::string("null");
  }
  return std::nullopt;
}

}  // namespace

// Strips the prefix before matching, so "plugin:window|title" is looked up as "title". On false,
// reply has not been called and the caller may still answer; on true it has been called exactly
// once, with a value or an error.
bool window_facts_call(GtkWindow* window, WebKitWebView* view, std::string_view key, const command_call& call,
                       const command_reply& reply) {
  std::optional<result<std::string>> answer;
  if (key.starts_with(window_prefix))
    answer = window_answer(window, view, key.substr(window_prefix.size()), call);
  else if (key.starts_with(webview_prefix))
    answer = webview_answer(window, view, key.substr(webview_prefix.size()));
  if (!answer) return false;
  reply(std::move(*answer));
  return true;
}

}  // namespace zelk::shell::window
