// What the page may call of the window shell's own facilities, and how each page call is routed.
#pragma once

#include <span>
#include <string_view>

#include "runtime/result.hpp"
#include "shell/dispatcher.hpp"

namespace zelk::shell {

// Who makes a page call: the calling window's label, and whether its page is one the program serves itself.
struct page_caller {
  std::string_view window_label;
  bool local = false;
};

// The shell commands granted to the main window's local page, as "plugin:{facility}|{command}" keys.
std::span<const std::string_view> allowed_shell_commands();

inline bool is_shell_command_key(std::string_view name) { return name.starts_with("plugin:"); }

// Allowed only for a key of the table, from a local page, in a window whose label matches the grant.
result<void> check_shell_command(std::string_view key, const page_caller& caller);

// Glob match where "*" stands for any run of characters (case-sensitive, nothing else special).
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's URL scope: only mailto:, tel:, http:// and https:// addresses.
result<void> check_opener_url(std::string_view url);

// The window shell's own facilities behind the allowed keys.
class shell_facilities {
 public:
  virtual ~shell_facilities() = default;
  // Runs an allowed shell command and answers it exactly once; false when this shell does not implement
  // the key (nothing has been answered then).
  virtual bool call(std::string_view key, const command_call& call, const command_reply& reply) = 0;
};

// One page call: the program's own commands through the dispatcher (never checked against the table),
// shell commands through the allow-table and then the facilities. Every call is answered exactly once.
void route_page_call(services& context, command_call call, const page_caller& caller,
                     shell_facilities& facilities, command_reply reply);

}  // namespace zelk::shell
