// The allow-table of shell commands, the opener's URL scope and the routing of page calls.
#include "shell/permissions.hpp"

#include "shell/services.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace zelk::shell;

namespace {

// Checks who may call what: the table of allowed plugin keys, the URL schemes admitted for the
// opener, the wildcard matcher, and the routing of whole page calls. The table and URL tests ask
// the check functions directly, while the routing tests go through route, which passes one call to
// route_page_call with a recording facility object and counts the answers. The recorded keys show
// whether a refused call was stopped before it reached the facilities. main_local is the caller
// that permitted cases use: the window "main" showing a page of the program itself.
const page_caller main_local{"main", true};

TEST(ShellPermissions, TableHoldsExactly102DistinctKeysPerFacility) {
  auto keys = allowed_shell_commands();
  // The set drops repeats, so a key entered twice makes the two sizes differ.
  std::set<std::string_view> distinct(keys.begin(), keys.end());
  EXPECT_EQ(keys.size(), 102u);
  EXPECT_EQ(distinct.size(), 102u);
  std::map<std::string, int> per_facility;
  for (auto k : keys) {
    ASSERT_TRUE(k.starts_with("plugin:")) << k;
    auto bar = k.find('|');
    ASSERT_NE(bar, std::string_view::npos) << k;
    // Skips the seven characters of "plugin:" and stops before the bar: for "plugin:window|title"
    // the bar is at 13, which leaves the six characters "window".
    ++per_facility[std::string(k.substr(7, bar - 7))];
  }
  // The counts add up to 102, so this also notices a key that moved from one facility to another
  // while the total stayed the same.
  std::map<std::string, int> expected{{"app", 8},  {"dialog", 3},    {"event", 4}, {"image", 5},
                                      {"menu", 22}, {"opener", 2},   {"path", 9},  {"resources", 1},
                                      {"tray", 16}, {"webview", 4},  {"window", 28}};
  EXPECT_EQ(per_facility, expected);
}

TEST(ShellPermissions, EveryKeyAllowedOnlyInTheMainWindowsLocalPage) {
  for (auto key : allowed_shell_commands()) {
    EXPECT_TRUE(check_shell_command(key, main_local)) << key;
    // Each refused caller differs from main_local in one point: another label, a label that merely
    // begins with "main", or a page that is not local.
    EXPECT_FALSE(check_shell_command(key, page_caller{"other", true})) << key;
    EXPECT_FALSE(check_shell_command(key, page_caller{"main2", true})) << key;
    EXPECT_FALSE(check_shell_command(key, page_caller{"main", false})) << key;
  }
}

TEST(ShellPermissions, CommandsOutsideTheTableAreRefusedByName) {
  for (std::string key : {"plugin:window|close", "plugin:opener|open_path", "plugin:window|set_title",
                          "plugin:webview|create_webview", "plugin:dialog|ask", "plugin:window|Title",
                          "plugin:window|title ", "plugin:shell|execute"}) {
    auto r = check_shell_command(key, main_local);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error_text(), "Command " + key + " is not allowed in this window");
  }
}

TEST(ShellPermissions, OpenerScopeAdmitsFourSchemesOnly) {
  struct row {
    const char* url;
    bool allowed;
  };
  for (auto [url, allowed] : std::vector<row>{
           {"https://example.org/", true},
           {"http://example.org/a?b=c", true},
           {"mailto:someone@example.org", true},
           {"tel:+15551234", true},
           {"https://", true},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"zelk://app/index.html", false},
           {"ftp://example.org/", false},
           {"HTTPS://example.org/", false},
           {" https://example.org/", false},
           {"data:text/html,x", false},
           {"", false},
       }) {
    auto r = check_opener_url(url);
    EXPECT_EQ(bool(r), allowed) << url;
    if (!allowed) {
      EXPECT_NE(r.error_text().find(url), std::string::npos) << r.error_text();
    }
  }
}

TEST(ShellPermissions, GlobMatchesRunsOfCharacters) {
  // A star stands for any run of characters, even none, so "a*b*c" matches "abc". Without a star
  // the pattern must cover the whole text.
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mains"));
  EXPECT_FALSE(glob_match("main", "mai"));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_TRUE(glob_match("a*b*c", "abc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("**x", "yyx"));
}

// Notes each key that reaches the facilities. For "plugin:menu|new" it returns false without
// replying, so the router has to supply the answer itself.
class recording_facilities : public shell_facilities {
 public:
  std::vector<std::string> calls;
  bool call(std::string_view key, const command_call&, const command_reply& reply) override {
    calls.emplace_back(key);
    if (key == "plugin:menu|new") return false;
    reply(std::string("\"done\""));
    return true;
  }
};

// Counting the answers instead of setting a flag makes a double reply visible.
struct routed {
  int answers = 0;
  bool ok = false;
  std::string text;
};

// The callback writes to the local `out`, so this helper only suits calls that are answered before
// route_page_call returns.
routed route(const std::string& name, const page_caller& caller, recording_facilities& f) {
  routed out;
  command_call call;
  call.name = name;
  call.args = zelk::json::parse(R"({"name":"Ada"})").value();
  static services* context = new services();
  route_page_call(*context, std::move(call), caller, f, [&out](zelk::result<std::string> r) {
    ++out.answers;
    out.ok = r.ok();
    out.text = r ? *r : r.error_text();
  });
  return out;
}

TEST(ShellPermissions, PageCallsRouteToDispatcherOrFacilitiesAndAnswerOnce) {
  recording_facilities f;
  auto own = route("greet", main_local, f);
  EXPECT_EQ(own.answers, 1);
  EXPECT_TRUE(own.ok);
  EXPECT_EQ(own.text, "\"Welcome to ZELK Transfer, Ada!\"");

  // The dispatcher does not know this spelling, yet the page must still get exactly one answer.
  auto unknown = route("Greet", main_local, f);
  EXPECT_EQ(unknown.answers, 1);
  EXPECT_EQ(unknown.text, "Command Greet not found");

  auto shell = route("plugin:window|title", main_local, f);
  EXPECT_EQ(shell.answers, 1);
  EXPECT_EQ(shell.text, "\"done\"");

  // This key passes the permission check and reaches the facilities, hence "not supported" rather
  // than "not allowed".
  auto unsupported = route("plugin:menu|new", main_local, f);
  EXPECT_EQ(unsupported.answers, 1);
  EXPECT_FALSE(unsupported.ok);
  EXPECT_EQ(unsupported.text, "Command plugin:menu|new is not supported by this window");

  auto refused = route("plugin:window|close", main_local, f);
  EXPECT_EQ(refused.answers, 1);
  EXPECT_EQ(refused.text, "Command plugin:window|close is not allowed in this window");

  auto other_window = route("plugin:window|title", page_caller{"other", true}, f);
  EXPECT_FALSE(other_window.ok);

  // Facilities ran only for the two allowed keys.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"plugin:window|title", "plugin:menu|new"}));
}

TEST(ShellPermissions, APageNotServedByTheProgramMayCallNothing) {
  recording_facilities f;
  // The list mixes the program's own command with plugin keys: a foreign page is refused both,
  // with a wording that differs from the window refusal.
  for (std::string name : {"greet", "plugin:window|title", "plugin:dialog|open"}) {
    auto r = route(name, page_caller{"main", false}, f);
    EXPECT_EQ(r.answers, 1);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.text, "Command " + name + " is not allowed from this page");
  }
  EXPECT_TRUE(f.calls.empty());
}

}  // namespace
