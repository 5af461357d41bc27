// The program's page in the window: its scheme serving the embedded assets, and the navigation lock that
// keeps the window on it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/status.hpp"
#include "shell/assets.hpp"
#include "shell/identity.hpp"
#include "shell/window/window_parts.hpp"

namespace zelk::shell::window {

namespace {

// Requests on the page's scheme are answered from the embedded assets, and navigation is held to
// the page's own origin. Both sides rely on is_own_page_uri, so what may be served and where the
// window may go follow one rule. Found assets and the not-found answer leave through the same
// function and carry the same headers. The scheme is registered on a web context, while the lock
// is attached to a single view.
constexpr std::string_view not_found_body = "Not found";

// Moves the bytes to a heap string that the GBytes owns through its free function. The stream
// keeps its own reference, so dropping ours leaves the data alive until the stream is done with
// it; no copy of the body is made.
GInputStream* stream_of(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                         [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* s = g_memory_input_stream_new_from_bytes(b);
  g_bytes_unref(b);
  return s;
}

void finish_asset(WebKitURISchemeRequest* request, http::status_line status, std::string_view type,
                  std::string body) {
  // Taken before the body is moved away on the next line; afterwards its size could no longer be
  // relied on.
  gint64 length = static_cast<gint64>(body.size());
  GInputStream* stream = stream_of(std::move(body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  // WebKit takes null-terminated C strings, which a string_view does not promise, hence the owned
  // copies here and for the content type.
  std::string reason(status.reason);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status.code), reason.c_str());
  std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(page_content_security_policy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These release only this function's references; the request keeps what it needs to finish
  // sending.
  g_object_unref(response);
  g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const asset_record* record = is_own_page_uri(uri) && path ? find_asset(page_assets(), path) : nullptr;
  // A foreign address, a missing path, an unknown asset and one that fails to unpack all end with
  // an empty body, and so with the same not-found answer.
  std::optional<std::string> body = record ? unpack_asset(*record) : std::nullopt;
  if (!body) {
    finish_asset(request, http::status_line_of(error_kind::not_found), "text/plain; charset=utf-8",
                 std::string(not_found_body));
    return;
  }
  // Reached only when a body exists, which implies that record is not null. The type is chosen
  // from the record's path, not from the requested one.
  finish_asset(request, http::ok_status_line(), content_type_for(record->path), std::move(*body));
}

// TRUE tells WebKit that the decision was made here; FALSE leaves other kinds, such as response
// decisions, to its default handling.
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

// A null return means no new web view is made, which backs up the refusal of new windows in
// on_decide_policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

bool is_own_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  // The slash must directly follow the origin, so a longer host name that merely begins with the
  // same text is refused, and so is the bare origin. The size test comes first because it keeps
  // the index in range: an origin of 10 characters needs at least 11, with the slash at index 10.
  return u.size() > page_origin.size() && u.starts_with(page_origin) && u[page_origin.size()] == '/';
}

void register_page_scheme(WebKitWebContext* context) {
  std::string scheme(page_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: the page is a secure context (module scripts, the clipboard); CORS-enabled: fetch works.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Neither handler uses its user data, so null is passed and no object has to outlive the view for
// them.
void lock_navigation(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace zelk::shell::window
