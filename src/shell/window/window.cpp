// The GTK 3 + WebKitGTK 4.1 main window: the toolkit, the window and its webview, first-paint timing.
#include "shell/window/window.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "runtime/log.hpp"
#include "shell/assets.hpp"
#include "shell/identity.hpp"
#include "shell/window/window_parts.hpp"

namespace zelk::shell::window {

namespace {

void timing_line(const main_window& w, const char* what) {
  if (!w.timing) return;
  gint64 ms = (g_get_monotonic_time() - w.started_us) / 1000;
  log::line("[ZELK Timing] " + std::string(what) + " +" + std::to_string(ms) + " ms");
}

[[noreturn]] void exit_now(int status) {
  // Nothing of the program runs at exit: transfers and services are cut off where they stand, and no
  // static destructor races the runtime's live threads.
  std::fflush(stdout);
  _exit(status);
}

// Two animation frames after the load has finished the page's first frame is on screen.
constexpr const char* after_two_frames =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;";

void on_painted(GObject*, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<main_window*>(data);
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(w->view, result, nullptr))
    g_object_unref(v);
  timing_line(*w, "first page paint");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<main_window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    timing_line(*w, "page load committed");
  } else if (event == WEBKIT_LOAD_FINISHED) {
    timing_line(*w, "page load finished");
    if (w->timing && !w->first_paint_logged) {
      w->first_paint_logged = true;
      webkit_web_view_call_async_javascript_function(view, after_two_frames, -1, nullptr, nullptr, nullptr, nullptr,
                                                     on_painted, w);
    }
  }
}

void on_view_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(static_cast<main_window*>(data)->window); }

void on_window_destroy(GtkWidget*, gpointer) { exit_now(0); }

// The icon in the sizes desktops show, scaled from the full picture. GDK leaves out of the X window's
// icon property whatever passes its size limit, which 512 pixels already does.
constexpr std::array<int, 6> window_icon_sizes{16, 32, 48, 64, 128, 256};

void set_icon_sizes(GdkPixbuf* picture) {
  GList* list = nullptr;
  for (int size : window_icon_sizes)
    list = g_list_append(list, gdk_pixbuf_scale_simple(picture, size, size, GDK_INTERP_BILINEAR));
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

void set_default_icon() {
  const asset_record* icon = find_asset(page_assets(), app_icon_asset);
  std::optional<std::string> png = icon ? unpack_asset(*icon) : std::nullopt;
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) set_icon_sizes(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

bool init_toolkit(int& argc, char**& argv, std::string& why) {
  g_set_prgname(std::string(app_identifier).c_str());
  g_set_application_name(std::string(product_name).c_str());
  // Only the display matters here: the program reads no options, and no argument changes what it does.
  int no_argc = argc > 0 ? 1 : 0;
  char** no_argv = argv;
  if (!gtk_init_check(&no_argc, &no_argv)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    why = (display && *display) || (wayland && *wayland)
              ? std::string("cannot open the display ") + (wayland && *wayland ? wayland : display)
              : "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return false;
  }
  // After GTK's own start-up, which would set the capitalised program name as the window class.
  gdk_set_program_class(std::string(app_identifier).c_str());
  return true;
}

void open_main_window(const window_options& options, services& stores) {
  auto* w = new main_window;  // lives until the process ends; every callback gets it as its user data
  w->context = &stores;
  w->automation = options.automation;
  w->timing = options.timing;
  w->started_us = g_get_monotonic_time();

  WebKitWebContext* context = webkit_web_context_get_default();
  register_page_scheme(context);
  if (w->automation) allow_automation(*w, context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect_page_calls(*w, content);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, "is-controlled-by-automation", w->automation ? TRUE : FALSE,
                                         nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is a light dashboard: composited mode redraws the whole window on every animation frame, which
  // with software GL (no GPU, as in VMs) kept two to three cores busy while the window sat idle.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  lock_navigation(w->view);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  connect_drag_and_drop(*w);

  set_default_icon();
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, std::string(product_name).c_str());
  gtk_window_set_role(win, std::string(main_window_label).c_str());
  gtk_window_set_default_size(win, main_window_width, main_window_height);
  gtk_widget_set_size_request(GTK_WIDGET(w->view), main_window_min_width, main_window_min_height);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, TRUE);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  w->facilities = std::make_unique<gtk_facilities>(win, w->view, stores.transfer.events);
  stores.transfer.events.set_sink(
      [w](std::string_view name, const std::string& payload_json) { deliver_event(*w, name, payload_json); });

  webkit_web_view_load_uri(w->view, std::string(start_page_uri).c_str());
  gtk_widget_show_all(w->window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  timing_line(*w, "window shown");
}

void run_main_loop() {
  gtk_main();
  exit_now(0);
}

}  // namespace zelk::shell::window
