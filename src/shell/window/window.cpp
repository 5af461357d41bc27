// The GTK 3 + WebKitGTK 4.1 window: page scheme, navigation lock, bridge calls, events, drag and drop.
#include "shell/window/window.hpp"

#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/status.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "runtime/log.hpp"
#include "shell/assets.hpp"
#include "shell/core_facilities.hpp"
#include "shell/identity.hpp"
#include "shell/permissions.hpp"
#include "shell/window/bridge_script.hpp"
#include "shell/window/facilities.hpp"

namespace zelk::shell::window {

namespace {

// The name under which the bridge posts its calls.
constexpr const char* bridge_handler_name = "zelk";
constexpr std::string_view not_found_body = "Not found";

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
  struct {
    bool active = false;
    bool data_requested = false;
    bool have_paths = false;
    bool dropping = false;
    std::vector<std::string> paths;
    int x = 0, y = 0;
    guint pending_leave = 0;
  } drag;

  // Events on their way to the page: queued from any thread, handed over in batches on the GTK thread.
  struct {
    std::mutex m;
    std::deque<std::pair<std::string, std::string>> queue;
    bool flush_scheduled = false;
  } events;
};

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

bool is_own_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.size() > page_origin.size() && u.starts_with(page_origin) && u[page_origin.size()] == '/';
}

// ---- the program's scheme: embedded assets ----

GInputStream* stream_of(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                         [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* s = g_memory_input_stream_new_from_bytes(b);
  g_bytes_unref(b);
  return s;
}

void finish_asset(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
                  std::string body) {
  gint64 length = static_cast<gint64>(body.size());
  GInputStream* stream = stream_of(std::move(body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(page_content_security_policy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const asset_record* record = is_own_page_uri(uri) && path ? find_asset(page_assets(), path) : nullptr;
  std::optional<std::string> body = record ? unpack_asset(*record) : std::nullopt;
  if (!body) {
    finish_asset(request, http::status::not_found, "Not Found", "text/plain; charset=utf-8",
                 std::string(not_found_body));
    return;
  }
  finish_asset(request, http::status::ok, "OK", content_type_for(record->path), std::move(*body));
}

// ---- page calls ----

// One page call's answer: handed to the dispatcher, possibly answered from a runtime thread, always sent
// to the page (and its WebKit objects released) on the GTK thread.
struct pending_answer {
  WebKitScriptMessageReply* reply;
  JSCValue* message;
  std::string envelope;
};

gboolean send_answer(gpointer data) {
  std::unique_ptr<pending_answer> a(static_cast<pending_answer*>(data));
  JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(a->message), a->envelope.c_str());
  if (value) {
    webkit_script_message_reply_return_value(a->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(a->reply, "the answer could not be read");
  }
  webkit_script_message_reply_unref(a->reply);
  g_object_unref(a->message);
  return G_SOURCE_REMOVE;
}

// What the page's bridge receives for a command: {"ok":answer} or {"error":text}.
struct ok_envelope {
  json::raw_json ok;
  static constexpr std::string_view record_name = "OkEnvelope";
  static constexpr auto fields = std::make_tuple(json::field("ok", &ok_envelope::ok));
};
struct error_envelope {
  std::string error;
  static constexpr std::string_view record_name = "ErrorEnvelope";
  static constexpr auto fields = std::make_tuple(json::field("error", &error_envelope::error));
};

std::string envelope_of(const result<std::string>& r) {
  if (r) return json::write(ok_envelope{json::raw_json{*r}});
  return json::write(error_envelope{r.error_text()});
}

command_reply reply_to_page(WebKitScriptMessageReply* reply, JSCValue* message) {
  struct holder {
    WebKitScriptMessageReply* reply;
    JSCValue* message;
    std::mutex m;
    bool answered = false;
    ~holder() {
      // Never answered (cannot happen with the dispatcher's guarantee): the page's promise still settles.
      if (!answered) answer(fail("the call was dropped without an answer"));
    }
    void answer(const result<std::string>& r) {
      {
        std::lock_guard g(m);
        if (answered) return;
        answered = true;
      }
      // Runs at once on the GTK thread (inline commands), otherwise as an idle callback there.
      g_main_context_invoke(nullptr, send_answer, new pending_answer{reply, message, envelope_of(r)});
    }
  };
  webkit_script_message_reply_ref(reply);
  g_object_ref(message);
  auto h = std::make_shared<holder>();
  h->reply = reply;
  h->message = message;
  return [h](result<std::string> r) { h->answer(r); };
}

std::string string_property(JSCValue* object, const char* name, bool& present) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  present = v && jsc_value_is_string(v);
  std::string out;
  if (present) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer data) {
  auto* w = static_cast<main_window*>(data);
  command_reply answer = reply_to_page(reply, message);
  if (!jsc_value_is_object(message)) {
    answer(fail("malformed page call"));
    return TRUE;
  }
  bool has_cmd = false;
  command_call call;
  call.name = string_property(message, "cmd", has_cmd);
  if (!has_cmd) {
    answer(fail("malformed page call"));
    return TRUE;
  }
  if (JSCValue* bytes = jsc_value_object_get_property(message, "bytes")) {
    call.bytes_payload = jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
    g_object_unref(bytes);
  }
  if (!call.bytes_payload) {
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (args && !jsc_value_is_undefined(args)) {
      char* text = jsc_value_to_json(args, 0);
      if (text) {
        auto parsed = json::parse(text);
        if (auto* v = std::get_if<json::value>(&parsed)) call.args = std::move(*v);
        g_free(text);
      } else {
        call.args = json::value{};  // not representable as JSON: an argument that is not an object
      }
    }
    if (args) g_object_unref(args);
  }
  page_caller caller{main_window_label, is_own_page_uri(webkit_web_view_get_uri(w->view))};
  route_page_call(*w->context, std::move(call), caller, *w->facilities, std::move(answer));
  return TRUE;
}

// ---- native events to the page ----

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

void deliver_event(main_window& w, std::string_view name, const std::string& payload_json) {
  std::lock_guard g(w.events.m);
  w.events.queue.emplace_back(std::string(name), payload_json.empty() ? "null" : payload_json);
  if (!w.events.flush_scheduled) {
    w.events.flush_scheduled = true;
    g_idle_add(flush_events, &w);
  }
}

// ---- drag and drop: the page hears about dropped files, WebKit never navigates to them ----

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

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!offers_uris(context)) return FALSE;  // text and in-page drags stay WebKit's own
  auto* w = static_cast<main_window*>(data);
  auto& d = w->drag;
  if (d.pending_leave) {
    g_source_remove(d.pending_leave);
    d.pending_leave = 0;
  }
  d.active = true;
  d.x = x;
  d.y = y;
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
  if (d.pending_leave) {
    g_source_remove(d.pending_leave);
    d.pending_leave = 0;
  }
  d.active = true;
  d.dropping = true;
  d.x = x;
  d.y = y;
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

// ---- navigation lock ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // Dropped files, links and scripts never take the window away from the program's page.
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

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

// ---- automation (WebKitWebDriver) ----

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* w = static_cast<main_window*>(data);
  // The session drives the one main window; it gets no other.
  if (w->view_handed_to_automation) return nullptr;
  w->view_handed_to_automation = true;
  return w->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(package_name).c_str());
  webkit_application_info_set_version(info, product_version_major, product_version_minor, product_version_patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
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
  std::string scheme(page_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: the page is a secure context (module scripts, the clipboard); CORS-enabled: fetch works.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (w->automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), w);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string page_call_signal = "script-message-with-reply-received::" + std::string(bridge_handler_name);
  g_signal_connect(content, page_call_signal.c_str(), G_CALLBACK(on_page_call), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler_name, nullptr);
  std::string source(bridge_script);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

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
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  // Connected before WebKit's own handlers, which would otherwise load the dropped file:// address.
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);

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
