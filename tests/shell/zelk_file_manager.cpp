// Test helper: a stand-in file manager on the session bus. Owns org.freedesktop.FileManager1, answers its
// three methods and prints each call as one JSON line on stdout ("ready" once the name is owned), so a
// test sees exactly what the program asked for. Exits 1 when the name cannot be owned.
//
//   DBUS_SESSION_BUS_ADDRESS=... zelk-file-manager
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* bus_name = "org.freedesktop.FileManager1";
constexpr const char* object_path = "/org/freedesktop/FileManager1";
// All three methods share one signature, so on_call can unpack the arguments without looking at
// the method name. The interface must stay first in the node, because on_bus exports
// interfaces[0].
constexpr const char* introspection = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)XML";

GMainLoop* loop = nullptr;

std::string quoted(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    // Where char is signed, a byte such as 0xC3 would be negative without this cast and be taken
    // for a control character.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  const gchar* startup_id = nullptr;
  // "as" hands over an iterator that has to be freed below; "&s" only borrows the string from
  // parameters, so startup_id must not be freed.
  g_variant_get(parameters, "(as&s)", &uris, &startup_id);
  std::string line = "{\"method\":" + quoted(method) + ",\"uris\":[";
  const gchar* uri = nullptr;
  bool first = true;
  while (g_variant_iter_next(uris, "&s", &uri)) {
    if (!first) line += ',';
    first = false;
    line += quoted(uri);
  }
  g_variant_iter_free(uris);
  line += "],\"startupId\":" + quoted(startup_id) + "}";
  std::printf("%s\n", line.c_str());
  // The line is flushed before the reply goes out, so a caller that has its answer can rely on the
  // line being written.
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};

// GIO calls this before it requests the name, so the object is already exported when clients can
// first reach it by name.
void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* info = static_cast<GDBusNodeInfo*>(data);
  GError* error = nullptr;
  if (!g_dbus_connection_register_object(connection, object_path, info->interfaces[0], &vtable, nullptr, nullptr,
                                         &error)) {
    std::fprintf(stderr, "zelk-file-manager: %s\n", error ? error->message : "cannot export the object");
    std::exit(1);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Also runs when there is no bus connection at all, or when another process already owns the name.
void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "zelk-file-manager: cannot own %s\n", bus_name);
  std::exit(1);
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, bus_name, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_name_lost, info,
                 nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
