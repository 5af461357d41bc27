// Drag and drop over the window: the page hears about dropped files as drag events, and WebKit never
// navigates to them.
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "shell/core_facilities.hpp"
#include "shell/window/window_parts.hpp"

namespace zelk::shell::window {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uris(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

std::string drag_payload(const std::vector<std::string>& paths, int x, int y) {
  json::writer w;
  w.begin_object();
  w.key("paths");
  w.begin_array();
  for (const auto& p : paths) w.string(p);
  w.end_array();
  w.key("position");
  write_position(w, x, y);
  w.end_object();
  return w.take();
}

void reset_drag(main_window& w) {
  auto& d = w.drag;
  if (d.pending_leave) g_source_remove(d.pending_leave);
  d = {};
}

gboolean emit_drag_leave(gpointer data) {
  auto* w = static_cast<main_window*>(data);
  auto& d = w->drag;
  d.pending_leave = 0;
  int x = d.x, y = d.y;
  bool had = d.active;
  reset_drag(*w);
  if (had) w->context->transfer.events.emit("zelk://drag-leave", drag_payload({}, x, y));
  return G_SOURCE_REMOVE;
}

// Files are over the view at x, y: a leave still waiting was only GTK's step between two motions or
// before the drop, and is never sent.
void track_drag(main_window::drag_state& d, gint x, gint y) {
  if (d.pending_leave) {
    g_source_remove(d.pending_leave);
    d.pending_leave = 0;
  }
  d.active = true;
  d.x = x;
  d.y = y;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!offers_uris(context)) return FALSE;  // text and in-page drags stay WebKit's own
  auto* w = static_cast<main_window*>(data);
  auto& d = w->drag;
  track_drag(d, x, y);
  if (!d.data_requested) {
    d.data_requested = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (d.have_paths) {
    w->context->transfer.events.emit("zelk://drag-over", drag_payload({}, x, y));
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* w = static_cast<main_window*>(data);
  if (!w->drag.active || !offers_uris(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave just before every drop: only a leave that no drop follows reaches the page.
  if (!w->drag.pending_leave) w->drag.pending_leave = g_idle_add(emit_drag_leave, w);
}

void finish_drop(main_window& w, GdkDragContext* context, guint time) {
  auto& d = w.drag;
  w.context->transfer.events.emit("zelk://drag-drop", drag_payload(d.paths, d.x, d.y));
  gtk_drag_finish(context, TRUE, FALSE, time);
  reset_drag(w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!offers_uris(context)) return FALSE;
  auto* w = static_cast<main_window*>(data);
  auto& d = w->drag;
  track_drag(d, x, y);
  d.dropping = true;
  if (d.have_paths) {
    finish_drop(*w, context, time);
  } else if (!d.data_requested) {
    d.data_requested = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  }
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                  guint time, gpointer user_data) {
  auto* w = static_cast<main_window*>(user_data);
  auto& d = w->drag;
  if (!d.active) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  d.paths.clear();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file) {
      d.paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  d.have_paths = true;
  if (d.dropping) {
    finish_drop(*w, context, time);
  } else {
    w->context->transfer.events.emit("zelk://drag-enter", drag_payload(d.paths, d.x, d.y));
  }
}

}  // namespace

void connect_drag_and_drop(main_window& w) {
  // Connected before WebKit's own handlers, which would otherwise load the dropped file:// address.
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data), &w);
}

}  // namespace zelk::shell::window
