// Test helper: drags files onto a point of the X display as a user would, through a small GTK drag source
// moved by XTest (real pointer motion and button events), so the window under test receives a real XDND
// drag. Exits 0 once the drag has ended, 2 on bad use, 3 when no drag started.
//
//   zelk-drag-source drop|leave X Y PATH...
//     drop:  press on the source, move to X,Y, release there.
//     leave: press on the source, move to X,Y, then back onto the source, release there.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int source_x = 1400;
constexpr int source_y = 40;
constexpr int source_size = 120;
constexpr int steps = 12;
constexpr guint step_ms = 40;

struct plan {
  bool leave = false;
  int x = 0, y = 0;
  std::vector<std::string> uris;
  std::vector<std::pair<int, int>> path;
  std::size_t next = 0;
  bool started = false;
  Display* display = nullptr;
};

plan the_plan;

void line_to(std::vector<std::pair<int, int>>& out, int x0, int y0, int x1, int y1) {
  for (int i = 1; i <= steps; ++i) out.emplace_back(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
}

gboolean release_and_quit(gpointer) {
  XTestFakeButtonEvent(the_plan.display, 1, False, CurrentTime);
  XFlush(the_plan.display);
  g_timeout_add(1500, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean step(gpointer) {
  if (the_plan.next >= the_plan.path.size()) {
    // Hover a moment where the drag ends, so the target sees motion before the release.
    g_timeout_add(300, release_and_quit, nullptr);
    return G_SOURCE_REMOVE;
  }
  auto [x, y] = the_plan.path[the_plan.next++];
  XTestFakeMotionEvent(the_plan.display, -1, x, y, CurrentTime);
  XFlush(the_plan.display);
  return G_SOURCE_CONTINUE;
}

gboolean start(gpointer) {
  Display* d = the_plan.display;
  int cx = source_x + source_size / 2, cy = source_y + source_size / 2;
  XTestFakeMotionEvent(d, -1, cx, cy, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  line_to(the_plan.path, cx, cy, the_plan.x, the_plan.y);
  if (the_plan.leave) line_to(the_plan.path, the_plan.x, the_plan.y, cx, cy);
  g_timeout_add(step_ms, step, nullptr);
  return G_SOURCE_REMOVE;
}

void on_drag_begin(GtkWidget*, GdkDragContext*, gpointer) { the_plan.started = true; }

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (auto& u : the_plan.uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (std::strcmp(argv[1], "drop") && std::strcmp(argv[1], "leave"))) {
    std::fprintf(stderr, "usage: zelk-drag-source drop|leave X Y PATH...\n");
    return 2;
  }
  int none = 1;
  if (!gtk_init_check(&none, &argv)) {
    std::fprintf(stderr, "zelk-drag-source: no display\n");
    return 2;
  }
  the_plan.leave = !std::strcmp(argv[1], "leave");
  the_plan.x = std::atoi(argv[2]);
  the_plan.y = std::atoi(argv[3]);
  for (int i = 4; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) the_plan.uris.emplace_back(uri);
    g_free(uri);
  }
  the_plan.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(win), source_size, source_size);
  gtk_window_move(GTK_WINDOW(win), source_x, source_y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  gtk_widget_show_all(win);
  g_timeout_add(500, start, nullptr);
  gtk_main();
  return the_plan.started ? 0 : 3;
}
