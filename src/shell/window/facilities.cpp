// The shell facilities on GTK: native dialogs, the desktop's URL handler, and the routing of every key
// to the facility that answers it.
//
// Test-only overrides (documented in tests/README.md), read from the environment at each call:
//   ZELK_TEST_DIALOGS=DIR      no dialog is shown; each request is appended to DIR/requests.jsonl and
//                              answered from DIR/answers.json: {"open": null | "path" | ["path", ...],
//                              "save": null | "path", "ask": true | false, "native": ["save", ...]}
//                              (missing file or key: cancelled / false; the kinds under "native" show
//                              the real dialog).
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
#include "shell/window/facility_parts.hpp"

namespace zelk::shell::window {

namespace {

// A dialog's settings come flat ({multiple, title}) or under "options" ({options: {title, defaultPath}}).
const json::value* member(const command_call& call, std::string_view key) {
  // A call without arguments reads as one where no setting was given. The pointer returned
  // otherwise points into call.args and is good only while those arguments live.
  if (!call.args) return nullptr;
  const json::value* options = call.args->find("options");
  // Once "options" is an object, the top level is no longer searched: {title: "A", options: {}}
  // has no title. An "options" of another type is ignored and the flat form applies.
  if (options && options->is_object()) return options->find(key);
  return call.args->find(key);
}

bool optional_bool(const command_call& call, std::string_view key) {
  // Only a JSON true counts. A missing key, a number or the string "true" reads as false.
  const json::value* v = member(call, key);
  return v && v->is_bool() && v->as_bool();
}

std::string optional_string(const command_call& call, std::string_view key) {
  // A missing key, a value of another type and an empty string all come back empty, which the
  // callers take as "not given".
  const json::value* v = member(call, key);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::string paths_json(const std::vector<std::string>& paths, bool multiple) {
  // The shape of the answer follows the request and not the number of paths: "/a" alone becomes
  // "/a" when multiple is false and ["/a"] when it is true. No path at all, as after a cancel, is
  // null in both cases.
  if (paths.empty()) return "null";
  if (!multiple) return json::quote(paths.front());
  json::writer w;
  w.begin_array();
  for (const auto& p : paths) w.string(p);
  w.end_array();
  return w.take();
}

// ---- test-only dialog answers ----

void log_test_dialog(const char* dir, std::string_view kind, const command_call& call) {
  // Writes one object per line, such as {"dialog":"open","args":null} for a call without
  // arguments. The arguments are logged whole, not only the settings that member() would pick.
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

// The file is read again for each question, so a test can change its answers between two dialogs.
// An absent file, unreadable JSON and an absent key all give nullopt, while a key set to null
// gives a null value.
std::optional<json::value> test_answer(const char* dir, std::string_view key) {
  std::ifstream in(std::string(dir) + "/answers.json");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  const json::value* m = parsed ? parsed->find(key) : nullptr;
  if (!m) return std::nullopt;
  // Returned as a copy, because m points into the parsed document, which ends with this function.
  return *m;
}

// The override's folder, unless its answers name this kind of dialog under "native" (shown for real).
const char* test_dialog_dir(std::string_view kind) {
  // An unset or empty variable means real dialogs. The returned pointer belongs to the environment
  // and must not be freed.
  const char* dir = g_getenv("ZELK_TEST_DIALOGS");
  if (!dir || !*dir) return nullptr;
  if (auto native = test_answer(dir, "native"); native && native->is_array())
    for (const auto& k : native->as_array())
      if (k.is_string() && k.as_string() == kind) return nullptr;
  return dir;
}

// Takes a single string or an array and skips entries that are not strings. With {"open": ["/a",
// "/b"]} and multiple false, paths_json answers just "/a"; a null or missing answer leaves the
// list empty and reads as a cancel.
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

void answer_test_save(const char* dir, const command_call& call, const command_reply& reply) {
  log_test_dialog(dir, "save", call);
  auto a = test_answer(dir, "save");
  reply(a && a->is_string() ? json::quote(a->as_string()) : std::string("null"));
}

// ---- the file chooser ----

// Filters as the page gives them: [{name, extensions: ["png", "jpg"]}, ...].
void add_filters(GtkFileChooser* chooser, const command_call& call) {
  const json::value* filters = member(call, "filters");
  if (!filters || !filters->is_array()) return;
  for (const auto& f : filters->as_array()) {
    // An entry without an extensions array is skipped, since a filter with no pattern would match
    // no file. A missing name only leaves the filter unnamed.
    const json::value* name = f.find("name");
    const json::value* extensions = f.find("extensions");
    if (!extensions || !extensions->is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (name && name->is_string()) gtk_file_filter_set_name(filter, name->as_string().c_str());
    for (const auto& e : extensions->as_array()) {
      if (!e.is_string()) continue;
      // "png" becomes "*.png", but "*" stays as it is, because "*.*" would hide files that have no
      // dot in their name.
      std::string pattern = e.as_string() == "*" ? "*" : "*." + e.as_string();
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// A default path names a folder to start in, a file name to propose, or both.
void apply_default_path(GtkFileChooser* chooser, const command_call& call, bool saving) {
  std::string path = optional_string(call, "defaultPath");
  if (path.empty()) return;
  // An existing folder is tested first, so that "/home/a" opens that folder instead of proposing
  // "a" as a file name inside "/home".
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // "/home/a/x.txt" splits into "/home/a" and "x.txt". For "/x.txt" the slash is at 0, so one
  // character is kept to give the root "/" and not an empty folder. A bare "x.txt" is all name and
  // leaves the starting folder alone.
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash ? slash : 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  // GTK accepts a proposed name only in its save modes, hence the flag. The name is still proposed
  // when the folder before it does not exist.
  if (saving && !name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
}

// What has to survive until the user answers, as the function that opened the chooser has long
// returned by then. Both the open and the save chooser use it.
struct open_request {
  command_reply reply;
  bool multiple;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the request allocated when the signal was connected, so it is freed on return. The
  // handler can therefore run only once for each chooser.
  std::unique_ptr<open_request> req(static_cast<open_request*>(data));
  std::vector<std::string> paths;
  // Any other response, such as cancelling or closing the dialog, leaves the list empty and is
  // answered with null.
  if (response == GTK_RESPONSE_ACCEPT) {
    // The caller owns both the list and each string in it, so every name is freed after it is
    // copied and the list itself after the loop.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  req->reply(paths_json(paths, req->multiple));
  // Drops the reference that gtk_file_chooser_native_new gave. No parent window owns a native
  // chooser, so until this point that reference is what keeps it alive.
  g_object_unref(dialog);
}

// Shows the chooser and returns at once; the answer comes later from on_chooser_response. With the
// test override the reply is sent before this returns.
void open_chooser(GtkWindow* parent, const command_call& call, const command_reply& reply) {
  if (const char* dir = test_dialog_dir("open")) {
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
  // Keeps the choice to local files, which have the plain path that the response handler asks for.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // Patterns select files, so they are left out when a folder is being chosen.
  if (!directory) add_filters(GTK_FILE_CHOOSER(chooser), call);
  apply_default_path(GTK_FILE_CHOOSER(chooser), call, false);
  // From here the callback owns the request. It holds its own copy of the reply, since the
  // reference passed in may not last until the response.
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), (new open_request{reply, multiple}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void save_chooser(GtkWindow* parent, const command_call& call, const command_reply& reply) {
  if (const char* dir = test_dialog_dir("save")) {
    answer_test_save(dir, call, reply);
    return;
  }
  std::string title = optional_string(call, "title");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.empty() ? "Save as" : title.c_str(), parent,
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(files, TRUE);
  // Choosing an existing file asks before the caller overwrites it.
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  // Only an explicit false takes the folder button away. optional_bool would not do here, because
  // it reads a missing key as false and would remove the button by default.
  const json::value* create = member(call, "canCreateDirectories");
  gtk_file_chooser_set_create_folders(files, !(create && create->is_bool() && !create->as_bool()));
  add_filters(files, call);
  apply_default_path(files, call, true);
  // A save yields one path, so multiple is false and the answer is a string or null, never an
  // array.
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), (new open_request{reply, false}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- message, ask, confirm ----

struct message_request {
  command_reply reply;  // empty for a plain message, which was answered when shown
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<message_request> req(static_cast<message_request*>(data));
  // "ask" has Yes and No buttons and "confirm" has OK and Cancel, so either positive response
  // counts. Closing the dialog gives neither and answers false.
  const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
  if (req->reply) req->reply(std::string(yes ? "true" : "false"));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(GtkWindow* parent, const command_call& call, const command_reply& reply) {
  // The text is the one required argument. Without it the call is answered with the error and no
  // dialog is shown or logged.
  auto text = read_arg<std::string>(call, "message");
  if (!text) {
    reply(text.take_error());
    return;
  }
  std::string kind = optional_string(call, "kind");
  bool question = kind == "ask" || kind == "confirm";
  // Every kind that is not a question, "warning" and "error" included, is logged and looked up
  // under "native" as "message".
  if (const char* dir = test_dialog_dir(question ? kind : "message")) {
    log_test_dialog(dir, question ? kind : "message", call);
    // Both question kinds take their answer from the "ask" key, so a test cannot answer "confirm"
    // separately. Anything but true there is false.
    auto a = question ? test_answer(dir, "ask") : std::nullopt;
    reply(std::string(!question ? "null" : (a && a->is_bool() && a->as_bool() ? "true" : "false")));
    return;
  }
  GtkMessageType type = question            ? GTK_MESSAGE_QUESTION
                         : kind == "warning" ? GTK_MESSAGE_WARNING
                         : kind == "error"   ? GTK_MESSAGE_ERROR
                                             : GTK_MESSAGE_INFO;
  // The text goes in as an argument to "%s" and not as the format itself, so a message such as
  // "50% done" is shown as written.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
      kind == "ask" ? GTK_BUTTONS_YES_NO : (kind == "confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK), "%s",
      text->c_str());
  std::string title = optional_string(call, "title");
  // The temporary string made from product_name lives until the end of this statement, and GTK
  // copies the title within the call.
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? std::string(product_name).c_str() : title.c_str());
  // A plain message gets an empty reply here, which keeps on_message_response from answering a
  // second time when the user closes it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new message_request{question ? reply : command_reply{}});
  // Shown without gtk_dialog_run, so no nested main loop runs and the page's other calls go on
  // while the dialog is open.
  gtk_widget_show(dialog);
  // A plain message never holds the page up: it is answered as soon as it is on screen.
  if (!question) reply(std::string("null"));
}

// ---- the URL opener ----

void open_url(const command_call& call, const command_reply& reply) {
  auto url = read_arg<std::string>(call, "url");
  if (!url) {
    reply(url.take_error());
    return;
  }
  // The scope check comes before the address reaches the desktop or the test log; a refused
  // address is answered with the check's own error.
  if (auto allowed = check_opener_url(*url); !allowed) {
    reply(allowed.take_error());
    return;
  }
  // The reply is handed on together with the address, so nothing may be answered here afterwards.
  open_in_default_handler(*url, reply);
}

}  // namespace

// The window and view are kept as plain pointers with no reference taken, so both must outlive
// this object.
gtk_facilities::gtk_facilities(GtkWindow* window, WebKitWebView* view, runtime::event_hub& events)
    : window_(window), view_(view), core_(events, current_executable()) {}

bool gtk_facilities::call(std::string_view key, const command_call& call, const command_reply& reply) {
  // The display-free facilities are asked first. A key they answer never reaches the branches
  // below, and an empty answer means that the search goes on.
  if (auto answer = core_.call(key, call)) {
    reply(std::move(*answer));
  } else if (key == "plugin:dialog|open") {
    open_chooser(window_, call, reply);
  } else if (key == "plugin:dialog|save") {
    save_chooser(window_, call, reply);
  } else if (key == "plugin:dialog|message") {
    show_message(window_, call, reply);
  } else if (key == "plugin:opener|open_url") {
    open_url(call, reply);
  } else if (key == "plugin:opener|reveal_item_in_dir") {
    reveal_items(window_, call, reply);
  } else if (key == "plugin:image|from_bytes" || key == "plugin:image|from_path") {
    // core_ is passed along because the decoded picture is stored there, and the reply carries
    // only its number.
    reply(decode_image(core_, key, call));
  } else {
    // The last stop for keys not matched above. Its result becomes the result of this call, so
    // returning false without having replied for an unknown key is up to that function.
    return window_facts_call(window_, view_, key, call, reply);
  }
  return true;
}

}  // namespace zelk::shell::window
