// The window shell's own facilities behind the allow-table: the display-free ones, dialogs, the opener,
// window and webview facts, images.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "runtime/events.hpp"
#include "shell/core_facilities.hpp"
#include "shell/permissions.hpp"

namespace zelk::shell::window {

class gtk_facilities final : public shell_facilities {
 public:
  gtk_facilities(GtkWindow* window, WebKitWebView* view, runtime::event_hub& events);
  bool call(std::string_view key, const command_call& call, const command_reply& reply) override;

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
  core_facilities core_;
};

}  // namespace zelk::shell::window
