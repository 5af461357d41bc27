// Showing files in the file manager: the freedesktop FileManager1 ShowItems call on the session bus,
// else the folders holding them opened in the desktop's default handler; and that handler itself.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/core_facilities.hpp"
#include "shell/identity.hpp"
#include "shell/window/facility_parts.hpp"

namespace zelk::shell::window {

namespace {

constexpr const char* file_manager_name = "org.freedesktop.FileManager1";
constexpr const char* file_manager_path = "/org/freedesktop/FileManager1";
constexpr const char* file_manager_interface = "org.freedesktop.FileManager1";
constexpr const char* show_items_method = "ShowItems";
// A file manager that neither answers nor fails within this time is taken as absent.
constexpr int show_items_timeout_ms = 5000;
constexpr std::string_view reveal_key = "plugin:opener|reveal_item_in_dir";

struct launch_request {
  command_reply reply;
  std::string uri;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<launch_request> req(static_cast<launch_request*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    req->reply(std::string("null"));
  } else {
    req->reply(fail("Failed to open " + req->uri + ": " + (error ? error->message : "no handler")));
    if (error) g_error_free(error);
  }
}

struct reveal_request {
  command_reply reply;
  std::vector<std::string> uris;     // the files, as file addresses
  std::vector<std::string> folders;  // the fallback: the folders holding them, each once
  std::string first_path;
  guint32 time = 0;  // the user's action, by the display server's clock; 0 when unknown
};

// The launch that the file manager will tie its window to, as startup notification names them. The
// time lets the window manager raise the file manager's window instead of treating it as focus stealing.
std::string startup_id(guint32 time) {
  static std::atomic<unsigned> counter{0};
  return std::string(app_identifier) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "_TIME" +
         std::to_string(time);
}

// A page call is no GTK event, so GTK knows no current event time; on X11 the server tells its clock.
guint32 action_time(GtkWindow* window) {
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (time == GDK_CURRENT_TIME && gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#else
  (void)window;
#endif
  return time;
}

void open_folders(std::shared_ptr<reveal_request> req, std::size_t next) {
  if (next >= req->folders.size()) {
    req->reply(std::string("null"));
    return;
  }
  open_in_default_handler(req->folders[next], [req, next](result<std::string> r) {
    if (!r) {
      req->reply(fail("Command " + std::string(reveal_key) + ": no file manager could show " + req->first_path +
                      ": " + r.error_text()));
      return;
    }
    open_folders(req, next + 1);
  });
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<reveal_request>> holder(static_cast<std::shared_ptr<reveal_request>*>(data));
  std::shared_ptr<reveal_request> req = *holder;
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer) {
    g_variant_unref(answer);
    req->reply(std::string("null"));
    return;
  }
  if (error) g_error_free(error);
  open_folders(req, 0);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<reveal_request>> holder(static_cast<std::shared_ptr<reveal_request>*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    if (error) g_error_free(error);
    open_folders(*holder, 0);  // no session bus: no file manager to ask
    return;
  }
  const auto& req = *holder;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& uri : req->uris) g_variant_builder_add(&uris, "s", uri.c_str());
  std::string id = startup_id(req->time);
  g_dbus_connection_call(bus, file_manager_name, file_manager_path, file_manager_interface, show_items_method,
                         g_variant_new("(ass)", &uris, id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         show_items_timeout_ms, nullptr, on_show_items, holder.release());
  g_object_unref(bus);
}

}  // namespace

void reveal_items(GtkWindow* window, const command_call& call, const command_reply& reply) {
  auto paths = paths_arg(call);
  if (!paths) {
    reply(paths.take_error());
    return;
  }
  auto req = std::make_shared<reveal_request>();
  req->reply = reply;
  req->first_path = paths->front();
  req->time = action_time(window);
  std::set<std::string> seen;
  for (const auto& path : *paths) {
    if (!path.starts_with('/')) {
      reply(fail("Command " + std::string(reveal_key) + ": the path " + path + " is not absolute"));
      return;
    }
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      reply(fail("Command " + std::string(reveal_key) + ": " + path + " does not exist"));
      return;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) {
      reply(fail("Command " + std::string(reveal_key) + ": " + path + " cannot be named as a file address"));
      return;
    }
    req->uris.emplace_back(uri);
    g_free(uri);
    auto folder = path_dirname(path);
    gchar* folder_uri = folder ? g_filename_to_uri(folder->c_str(), nullptr, nullptr) : nullptr;
    if (folder_uri && seen.insert(folder_uri).second) req->folders.emplace_back(folder_uri);
    g_free(folder_uri);
  }
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new std::shared_ptr<reveal_request>(req));
}

void open_in_default_handler(const std::string& uri, const command_reply& reply) {
  if (const char* log = g_getenv("ZELK_TEST_OPENER_LOG"); log && *log) {
    std::ofstream(log, std::ios::app) << uri << '\n';
    reply(std::string("null"));
    return;
  }
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched, new launch_request{reply, uri});
}

}  // namespace zelk::shell::window
