// The allow-table of shell commands and the routing of page calls.
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "shell/identity.hpp"

namespace zelk::shell {

namespace {

// Exactly the default sets the window's one capability grants; nothing that changes a window, no webview
// setter, no path opener and no dialog but message, open and save.
constexpr std::array<std::string_view, 102> allowed_keys{
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|shell_version",
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:path|resolve_external_bin",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_templated", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_native_icon", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_show_menu_on_right_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible", "plugin:tray|show_menu",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
};

// Every grant of the table has the same shape: local pages, one window pattern, no webview pattern.
constexpr std::string_view granted_window_pattern = main_window_label;

constexpr std::array<std::string_view, 4> opener_allow_patterns{"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

std::span<const std::string_view> allowed_shell_commands() { return allowed_keys; }

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear enough for the short patterns used here.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

result<void> check_shell_command(std::string_view key, const page_caller& caller) {
  bool listed = std::find(allowed_keys.begin(), allowed_keys.end(), key) != allowed_keys.end();
  if (!listed || !caller.local || !glob_match(granted_window_pattern, caller.window_label)) {
    return fail("Command " + std::string(key) + " is not allowed in this window");
  }
  return {};
}

result<void> check_opener_url(std::string_view url) {
  for (auto pattern : opener_allow_patterns)
    if (glob_match(pattern, url)) return {};
  return fail("Not allowed to open " + std::string(url) +
              ": only mailto:, tel:, http:// and https:// addresses can be opened");
}

void route_page_call(services& context, command_call call, const page_caller& caller,
                     shell_facilities& facilities, command_reply reply) {
  // The page can call every command, so a page the program did not serve itself may call none.
  if (!caller.local) {
    reply(fail("Command " + call.name + " is not allowed from this page"));
    return;
  }
  if (is_shell_command_key(call.name)) {
    if (auto allowed = check_shell_command(call.name, caller); !allowed) {
      reply(allowed.take_error());
      return;
    }
    if (!facilities.call(call.name, call, reply)) {
      reply(fail("Command " + call.name + " is not supported by this window"));
    }
    return;
  }
  std::string name = call.name;
  command_reply kept = reply;
  if (!invoke_handler(context, std::move(call), std::move(reply))) kept(fail("Command " + name + " not found"));
}

}  // namespace zelk::shell
