// Baseline for the window benchmark: the least a GTK 3 + WebKitGTK 4.1 program does to show a page (a
// bare window, a default webview, a small inline page), with the same timing lines as the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <unistd.h>

namespace {

// Opens one window with a web view and prints to stderr the milliseconds elapsed at each stage.
// The load signal drives the later stages: when loading finishes, a script is started in the page,
// and its completion callback prints the paint line.
gint64 started_us;
// The first callback runs before a frame is painted and the second before the next one, so the
// promise resolves only after a frame has had its turn.
constexpr const char* after_two_frames =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;";

void timing(const char* what) {
  std::fprintf(stderr, "[ZELK Timing] %s +%lld ms\n", what,
               static_cast<long long>((g_get_monotonic_time() - started_us) / 1000));
}

void on_painted(GObject* view, GAsyncResult* result, gpointer) {
  // The finish call returns an owned value, or null on failure; the timing line is printed either
  // way.
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(v);
  timing("first page paint");
}

void on_load(WebKitWebView* view, WebKitLoadEvent e, gpointer) {
  if (e == WEBKIT_LOAD_COMMITTED) timing("page load committed");
  if (e != WEBKIT_LOAD_FINISHED) return;
  timing("page load finished");
  webkit_web_view_call_async_javascript_function(view, after_two_frames, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  // Taken after GTK is initialised, so that cost is not in the figures.
  started_us = g_get_monotonic_time();
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1100, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { _exit(0); }), nullptr);
  webkit_web_view_load_html(view, "<!doctype html><title>baseline</title><h1>Baseline</h1><p>A small page.</p>", nullptr);
  gtk_widget_show_all(win);
  timing("window shown");
  gtk_main();
  return 0;
}
