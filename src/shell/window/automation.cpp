// Automation: WebKitWebDriver sessions (tests only) drive the one main window.
#include <string>

#include "shell/identity.hpp"
#include "shell/window/window_parts.hpp"

namespace zelk::shell::window {

namespace {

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

}  // namespace

void allow_automation(main_window& w, WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &w);
}

}  // namespace zelk::shell::window
