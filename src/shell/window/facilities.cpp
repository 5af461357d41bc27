// The shell facilities the page uses, on GTK: native dialogs, the desktop's URL handler, window facts.
//
// Test-only overrides (documented in tests/README.md), read from the environment at each call:
//   ZELK_TEST_DIALOGS=DIR      no dialog is shown; each request is appended to DIR/requests.jsonl and
//                              answered from DIR/answers.json: {"open": null | "path" | ["path", ...],
//                              "ask": true | false} (missing file or key: cancelled / false).
//   ZELK_TEST_OPENER_LOG=FILE  allowed addresses are appended to FILE instead of being opened.
#include "shell/window/facilities.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "runtime/events.hpp"
#include "shell/commands.hpp"
#include "shell/identity.hpp"

namespace zelk::shell::window {

namespace {

const json::value* member(const command_call& call, std::string_view key) {
  return call.args ? call.args->find(key) : nullptr;
}

bool optional_bool(const command_call& call, std::string_view key) {
  const json::value* v = member(call, key);
  return v && v->is_bool() && v->as_bool();
}

std::string optional_string(const command_call& call, std::string_view key) {
  const json::value* v = member(call, key);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::string paths_json(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return "null";
  if (!multiple) return json::quote(paths.front());
  json::writer w;
  w.begin_array();
  for (const auto& p : paths) w.string(p);
  w.end_array();
  return w.take();
}

// ---- test-only dialog answers ----

const char* test_dialog_dir() {
  const char* dir = g_getenv("ZELK_TEST_DIALOGS");
  return dir && *dir ? dir : nullptr;
}

void log_test_dialog(const char* dir, std::string_view kind, const command_call& call) {
  json::writer w;
  w.begin_object();
  w.key("dialog");
  w.string(kind);
  w.key("args");
  if (call.args)
    w.raw(json::write_value(*call.args));
  else
    w.null();
  w.end_object();
  std::ofstream out(std::string(dir) + "/requests.jsonl", std::ios::app);
  out << w.text() << '\n';
}

std::optional<json::value> test_answer(const char* dir, std::string_view key) {
  std::ifstream in(std::string(dir) + "/answers.json");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  auto* v = std::get_if<json::value>(&parsed);
  const json::value* m = v ? v->find(key) : nullptr;
  if (!m) return std::nullopt;
  return *m;
}

void answer_test_open(const char* dir, const command_call& call, const command_reply& reply) {
  log_test_dialog(dir, "open", call);
  bool multiple = optional_bool(call, "multiple");
  std::vector<std::string> paths;
  if (auto a = test_answer(dir, "open")) {
    if (a->is_string()) paths.push_back(a->as_string());
    if (a->is_array())
      for (const auto& p : a->as_array())
        if (p.is_string()) paths.push_back(p.as_string());
  }
  reply(paths_json(paths, multiple));
}

// ---- the file chooser ----

struct open_request {
  command_reply reply;
  bool multiple;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<open_request> req(static_cast<open_request*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  req->reply(paths_json(paths, req->multiple));
  g_object_unref(dialog);
}

void open_chooser(GtkWindow* parent, const command_call& call, const command_reply& reply) {
  if (const char* dir = test_dialog_dir()) {
    answer_test_open(dir, call, reply);
    return;
  }
  bool multiple = optional_bool(call, "multiple");
  bool directory = optional_bool(call, "directory");
  std::string title = optional_string(call, "title");
  if (title.empty()) title = directory ? "Choose a folder" : (multiple ? "Choose files" : "Choose a file");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), (new open_request{reply, multiple}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- message, ask, confirm ----

struct message_request {
  command_reply reply;  // empty for a plain message, which was answered when shown
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<message_request> req(static_cast<message_request*>(data));
  if (req->reply) req->reply(std::string(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK ? "true" : "false"));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(GtkWindow* parent, const command_call& call, const command_reply& reply) {
  auto text = read_arg<std::string>(call, "message");
  if (!text) {
    reply(text.take_error());
    return;
  }
  std::string kind = optional_string(call, "kind");
  bool question = kind == "ask" || kind == "confirm";
  if (const char* dir = test_dialog_dir()) {
    log_test_dialog(dir, question ? kind : "message", call);
    auto a = question ? test_answer(dir, "ask") : std::nullopt;
    reply(std::string(!question ? "null" : (a && a->is_bool() && a->as_bool() ? "true" : "false")));
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GTK_DIALOG_DESTROY_WITH_PARENT, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      kind == "ask" ? GTK_BUTTONS_YES_NO : (kind == "confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK), "%s",
      text->c_str());
  std::string title = optional_string(call, "title");
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? std::string(product_name).c_str() : title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new message_request{question ? reply : command_reply{}});
  gtk_widget_show(dialog);
  // A plain message never holds the page up: it is answered as soon as it is on screen.
  if (!question) reply(std::string("null"));
}

// ---- the URL opener ----

struct open_url_request {
  command_reply reply;
  std::string url;
};

void on_url_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<open_url_request> req(static_cast<open_url_request*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    req->reply(std::string("null"));
  } else {
    req->reply(fail("Failed to open " + req->url + ": " + (error ? error->message : "no handler")));
    if (error) g_error_free(error);
  }
}

void open_url(const command_call& call, const command_reply& reply) {
  auto url = read_arg<std::string>(call, "url");
  if (!url) {
    reply(url.take_error());
    return;
  }
  if (auto allowed = check_opener_url(*url); !allowed) {
    reply(allowed.take_error());
    return;
  }
  if (const char* log = g_getenv("ZELK_TEST_OPENER_LOG"); log && *log) {
    std::ofstream(log, std::ios::app) << *url << '\n';
    reply(std::string("null"));
    return;
  }
  g_app_info_launch_default_for_uri_async(url->c_str(), nullptr, nullptr, on_url_launched,
                                          new open_url_request{reply, *url});
}

// ---- events from the page ----

void emit_from_page(runtime::event_hub& events, const command_call& call, const command_reply& reply) {
  auto name = read_arg<std::string>(call, "event");
  if (!name) {
    reply(name.take_error());
    return;
  }
  const json::value* payload = member(call, "payload");
  // Through the process's event sink, exactly as native events travel, to every listener of the window.
  events.emit(*name, payload ? json::write_value(*payload) : "null");
  reply(std::string("null"));
}

std::string size_json(int width, int height) {
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}";
}

std::string bool_json(bool b) { return b ? "true" : "false"; }

}  // namespace

gtk_facilities::gtk_facilities(GtkWindow* window, WebKitWebView* view, runtime::event_hub& events)
    : window_(window), view_(view), events_(events) {}

bool gtk_facilities::call(std::string_view key, const command_call& call, const command_reply& reply) {
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
    reply(std::string("null"));  // the page keeps its listeners; the native side delivers every event to all of them
  } else if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    emit_from_page(events_, call, reply);
  } else if (key == "plugin:dialog|open") {
    open_chooser(window_, call, reply);
  } else if (key == "plugin:dialog|message") {
    show_message(window_, call, reply);
  } else if (key == "plugin:opener|open_url") {
    open_url(call, reply);
  } else if (key == "plugin:app|name") {
    reply(json::quote(product_name));
  } else if (key == "plugin:app|version") {
    reply(json::quote(product_version));
  } else if (key == "plugin:app|identifier") {
    reply(json::quote(app_identifier));
  } else if (key == "plugin:window|title") {
    const char* title = gtk_window_get_title(window_);
    reply(json::quote(title ? title : ""));
  } else if (key == "plugin:window|inner_size" || key == "plugin:webview|webview_size") {
    GtkWidget* content = GTK_WIDGET(view_);
    reply(size_json(gtk_widget_get_allocated_width(content), gtk_widget_get_allocated_height(content)));
  } else if (key == "plugin:window|outer_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    reply(size_json(w, h));
  } else if (key == "plugin:window|scale_factor") {
    reply(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(window_))));
  } else if (key == "plugin:window|is_resizable") {
    reply(bool_json(gtk_window_get_resizable(window_)));
  } else if (key == "plugin:window|is_decorated") {
    reply(bool_json(gtk_window_get_decorated(window_)));
  } else if (key == "plugin:window|is_visible") {
    reply(bool_json(gtk_widget_get_visible(GTK_WIDGET(window_))));
  } else if (key == "plugin:window|is_maximized") {
    reply(bool_json(gtk_window_is_maximized(window_)));
  } else if (key == "plugin:window|is_focused") {
    reply(bool_json(gtk_window_is_active(window_)));
  } else if (key == "plugin:window|is_closable" || key == "plugin:window|is_maximizable" ||
             key == "plugin:window|is_minimizable") {
    reply(bool_json(gtk_window_get_deletable(window_) || key != "plugin:window|is_closable"));
  } else {
    return false;
  }
  return true;
}

}  // namespace zelk::shell::window
