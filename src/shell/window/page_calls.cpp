// Page calls: the bridge script's messages become command calls for the dispatcher, and each answer goes
// back to the page on the GTK thread, whichever thread gave it.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "shell/identity.hpp"
#include "shell/window/bridge_script.hpp"
#include "shell/window/window_parts.hpp"

namespace zelk::shell::window {

namespace {

// The name under which the bridge posts its calls.
constexpr const char* bridge_handler_name = "zelk";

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
        if (parsed) call.args = std::move(parsed).value();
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

}  // namespace

void connect_page_calls(main_window& w, WebKitUserContentManager* content) {
  std::string page_call_signal = "script-message-with-reply-received::" + std::string(bridge_handler_name);
  g_signal_connect(content, page_call_signal.c_str(), G_CALLBACK(on_page_call), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler_name, nullptr);
  std::string source(bridge_script);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace zelk::shell::window
