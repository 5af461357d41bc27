// The pieces of the window's facilities, one file each: window and webview facts, revealing files,
// decoding images, and handing an address to the desktop's default handler.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/core_facilities.hpp"
#include "shell/dispatcher.hpp"

namespace zelk::shell::window {

// Window and webview getters, the maximise toggle and the developer tools; false for any other key.
bool window_facts_call(GtkWindow* window, WebKitWebView* view, std::string_view key, const command_call& call,
                       const command_reply& reply);

// Shows the files in the desktop's file manager (FileManager1 over the session bus), else opens the
// folders holding them.
void reveal_items(GtkWindow* window, const command_call& call, const command_reply& reply);

// plugin:image|from_bytes and from_path: decodes the image and keeps it with the page's images.
result<std::string> decode_image(core_facilities& images, std::string_view key, const command_call& call);

// Opens the address in the desktop's default handler and answers null, or the failure. Under the test
// override ZELK_TEST_OPENER_LOG the address is appended to that file instead.
void open_in_default_handler(const std::string& uri, const command_reply& reply);

}  // namespace zelk::shell::window
