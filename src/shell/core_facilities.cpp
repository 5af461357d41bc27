// Paths, known folders, application facts, page events, images and resources: the display-free facilities.
#include "shell/core_facilities.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"
#include "runtime/ascii.hpp"
#include "shell/commands.hpp"
#include "shell/identity.hpp"

namespace zelk::shell {

namespace {

// Answers the page's built-in calls that need no display: path arithmetic, known folders,
// application facts, events and raw images. core_facilities::call picks a handler by the key's
// prefix, strips it and passes the rest on; an empty optional means the key is left to another
// handler, while an error inside it is a final refusal. Path functions work on text and share one
// splitter, components. Images live in a table under numeric ids until the page closes them, and
// emitted events leave through the shared event hub.
constexpr std::string_view path_prefix = "plugin:path|";
constexpr std::string_view app_prefix = "plugin:app|";
constexpr std::string_view event_prefix = "plugin:event|";
constexpr std::string_view image_prefix = "plugin:image|";
constexpr std::string_view menu_prefix = "plugin:menu|";
constexpr std::string_view tray_prefix = "plugin:tray|";
constexpr std::string_view close_resource_key = "plugin:resources|close";

// Where a package manager that installed the program keeps its file list.
constexpr std::string_view dpkg_info_dir = "/var/lib/dpkg/info/";
// Used when TMPDIR is unset or relative.
constexpr std::string_view default_temp_dir = "/tmp";

std::string text_json(std::string_view s) { return json::quote(s); }

// One entry of get_all_webviews: the webview and the window that holds it.
struct webview_answer {
  std::string window_label;
  std::string label;
  static constexpr std::string_view record_name = "WebviewLabel";
  static constexpr auto fields = std::make_tuple(json::field("windowLabel", &webview_answer::window_label),
                                                 json::field("label", &webview_answer::label));
};

// For calls that were well formed but cannot be carried out; bad arguments use invalid_args_text
// instead.
std::string command_error(std::string_view key, std::string_view why) {
  return "Command " + std::string(key) + ": " + std::string(why);
}

// Splits on "/" and drops empty and "." parts, so "/a//./b/" gives "a" and "b". ".." is kept for
// the caller to judge. Whether the path was absolute is lost here, so callers test the first
// character themselves. The views point into the given text, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // At the last part, end is the path's size and start becomes one more, which ends the loop; an
  // empty path takes one pass and yields nothing.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (!c.empty() && c != ".") out.push_back(c);
    start = end + 1;
  }
  return out;
}

// An absolute path from the environment, or nothing (XDG ignores relative settings).
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return std::string(v);
  return std::nullopt;
}

std::string home_text() { return platform::home_dir().string(); }

// An absolute setting in the environment wins, then the folder under home. With no home the result
// is empty, which callers read as "no such folder".
std::string base_or_home(const char* variable, std::string_view under_home) {
  if (auto v = absolute_env(variable)) return *v;
  std::string home = home_text();
  return home.empty() ? std::string() : home + "/" + std::string(under_home);
}

std::string cache_home() { return base_or_home("XDG_CACHE_HOME", ".cache"); }
std::string data_home() { return base_or_home("XDG_DATA_HOME", ".local/share"); }
std::string config_home() { return platform::config_dir(platform::home_dir()).string(); }
std::string user_folder(std::string_view key, std::string_view fallback) {
  return platform::user_dir(key, fallback).string();
}
// Keeps an empty base empty. Otherwise a missing data folder with "fonts" would turn into
// "/fonts", a real path in the wrong place.
std::string under(const std::string& base, std::string_view sub) {
  return base.empty() ? std::string() : base + "/" + std::string(sub);
}

// The names and numbers the page may use for folders. A new entry needs a larger array size, the
// next number in sequence, because the error text promises 1 to the table's size, and a branch in
// folder_path, without which the folder would be reported as absent.
const std::array<known_folder, 23> folder_table{{
    {"Audio", 1},         {"Cache", 2},     {"Config", 3},     {"Data", 4},          {"LocalData", 5},
    {"Document", 6},      {"Download", 7},  {"Picture", 8},    {"Public", 9},        {"Video", 10},
    {"Resource", 11},     {"Temp", 12},     {"AppConfig", 13}, {"AppData", 14},      {"AppLocalData", 15},
    {"AppCache", 16},     {"AppLog", 17},   {"Desktop", 18},   {"Executable", 19},   {"Font", 20},
    {"Home", 21},         {"Runtime", 22},  {"Template", 23},
}};

// Expects the table's exact spelling, which resolve_known_folder supplies by passing the found
// entry's name. An empty result means that the folder cannot be determined; nothing here checks
// that the folder exists on disk.
std::string folder_path(std::string_view name, std::string_view app_id, std::string_view executable) {
  std::string id(app_id);
  if (name == "Audio") return user_folder("XDG_MUSIC_DIR", "Music");
  if (name == "Cache") return cache_home();
  if (name == "Config") return config_home();
  if (name == "Data" || name == "LocalData") return data_home();
  if (name == "Document") return user_folder("XDG_DOCUMENTS_DIR", "Documents");
  if (name == "Download") return platform::downloads_dir().string();
  if (name == "Picture") return user_folder("XDG_PICTURES_DIR", "Pictures");
  if (name == "Public") return user_folder("XDG_PUBLICSHARE_DIR", "Public");
  if (name == "Video") return user_folder("XDG_VIDEOS_DIR", "Videos");
  if (name == "Resource") {
    // Everything the program reads at run time is inside its executable: its resources sit with it.
    auto slash = executable.rfind('/');
    // Cuts the file name off: "/opt/zelk/app" gives "/opt/zelk". For "/app" the slash is at 0, and
    // one character is kept so that the root stays "/" instead of becoming empty.
    return slash == std::string_view::npos ? std::string() : std::string(executable.substr(0, slash ? slash : 1));
  }
  if (name == "Temp") return absolute_env("TMPDIR").value_or(std::string(default_temp_dir));
  if (name == "AppConfig") return under(config_home(), id);
  if (name == "AppData" || name == "AppLocalData") return under(data_home(), id);
  if (name == "AppCache") return under(cache_home(), id);
  // Nested calls carry emptiness through: with no data folder the inner result is empty and so is
  // the outer one.
  if (name == "AppLog") return under(under(data_home(), id), "logs");
  if (name == "Desktop") return user_folder("XDG_DESKTOP_DIR", "Desktop");
  if (name == "Executable") return base_or_home("XDG_BIN_HOME", ".local/bin");
  if (name == "Font") return under(data_home(), "fonts");
  if (name == "Home") return home_text();
  // There is no substitute for this folder: without an absolute XDG_RUNTIME_DIR the result is
  // empty and the page gets an error.
  if (name == "Runtime") return absolute_env("XDG_RUNTIME_DIR").value_or(std::string());
  if (name == "Template") return user_folder("XDG_TEMPLATES_DIR", "Templates");
  return {};
}

// Lets the page write "appdata" for "AppData"; only ASCII letters are folded.
bool same_name(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

std::string folder_names() {
  std::string out;
  for (const auto& f : folder_table) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

// Event names travel into the page's listener table and into log lines: a small, plain alphabet.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// Shared by event and application listener calls, so both refuse the same names. Its success also
// proves that the call has an argument object, which the emit code in core_facilities::call relies
// on.
result<std::string> event_name_arg(const command_call& call) {
  auto name = read_arg<std::string>(call, "event");
  if (!name) return name.take_error();
  if (!valid_event_name(*name))
    return fail(invalid_args_text("event", call.name,
                                  "event names hold only letters, digits and the characters - / : _"));
  return std::move(*name);
}

// Whether an emit_to target names this program's one window: by label, or any target.
bool target_reaches_main(const json::value& target) {
  // A plain string is taken as a label. An object matches by the kinds "Any" and "App", or else by
  // its label whatever its kind, so {"kind":"Window"} without a label reaches nothing.
  if (target.is_string()) return target.as_string() == main_window_label;
  if (!target.is_object()) return false;
  const json::value* kind = target.find("kind");
  const json::value* label = target.find("label");
  if (kind && kind->is_string() && (kind->as_string() == "Any" || kind->as_string() == "App")) return true;
  return label && label->is_string() && label->as_string() == main_window_label;
}

result<std::uint32_t> rid_arg(const command_call& call) {
  auto rid = read_arg<std::uint32_t>(call, "rid");
  if (!rid) return rid.take_error();
  return *rid;
}

// The environment is asked first, so a run from an AppImage is reported as such even where a
// package of the same name is installed.
std::optional<std::string> bundle_type() {
  // A program started from an AppImage is told so by its runtime; a packaged one has a package file list.
  if (std::getenv("APPIMAGE")) return std::string("appimage");
  // With the error code, a folder that cannot be examined counts as no package instead of
  // throwing.
  std::error_code ec;
  if (std::filesystem::exists(std::string(dpkg_info_dir) + std::string(package_name) + ".list", ec))
    return std::string("deb");
  return std::nullopt;
}

// Branches are ordered by the arguments they take: first lists of paths, then a folder, then a
// bundled program's name. What remains takes a single "path", which is therefore read once below
// them.
result<std::string> path_call(std::string_view command, const command_call& call, std::string_view executable) {
  if (command == "join" || command == "resolve") {
    auto parts = read_arg<std::vector<std::string>>(call, "paths");
    if (!parts) return parts.take_error();
    if (command == "join") return text_json(join_paths(*parts));
    // Only resolve needs the working folder, so join still works when it cannot be read, for
    // instance after it was deleted.
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) return fail(command_error(call.name, "the working folder is unknown: " + ec.message()));
    return text_json(resolve_paths(*parts, cwd));
  }
  if (command == "resolve_directory") {
    // Looked up raw instead of through read_arg, because a folder may be given as a number or as a
    // name and no single type covers both.
    const json::value* directory = call.args ? call.args->find("directory") : nullptr;
    if (!directory) {
      return fail(invalid_args_text("directory", call.name,
                                    "command " + call.name + " missing required key directory"));
    }
    auto folder = resolve_known_folder(*directory, app_identifier, executable);
    if (!folder) return fail(invalid_args_text("directory", call.name, folder.error_text()));
    auto sub = optional_text_arg(call, "path");
    if (!sub) return sub.take_error();
    // A missing, null or empty sub-path all mean the folder itself.
    if (!*sub || (*sub)->empty()) return text_json(*folder);
    std::array<std::string, 2> parts{*folder, **sub};
    // Joining would quietly place an absolute path under the folder, "/etc" becoming
    // "<folder>/etc", so it is refused.
    if ((*sub)->front() == '/') return fail(invalid_args_text("path", call.name, "the path must be relative"));
    return text_json(join_paths(parts));
  }
  if (command == "resolve_external_bin") {
    auto name = read_arg<std::string>(call, "path");
    if (!name) return name.take_error();
    auto bin = external_bin_path(executable, *name);
    if (!bin) return fail(command_error(call.name, bin.error_text()));
    return text_json(*bin);
  }
  auto path = read_arg<std::string>(call, "path");
  if (!path) return path.take_error();
  if (command == "normalize") return text_json(normalize_path(*path));
  // The answer is a bare JSON boolean, not a quoted string.
  if (command == "is_absolute") return std::string(path->starts_with('/') ? "true" : "false");
  result<std::string> answer = fail(command_error(call.name, "this shell has no such path command"));
  if (command == "basename") {
    auto ext = optional_text_arg(call, "ext");
    if (!ext) return ext.take_error();
    answer = path_basename(*path, ext->value_or(""));
  } else if (command == "dirname") {
    answer = path_dirname(*path);
  } else if (command == "extname") {
    answer = path_extname(*path);
  }
  if (!answer) return fail(command_error(call.name, answer.error_text()));
  return text_json(*answer);
}

result<std::string> app_call(std::string_view command, const command_call& call) {
  if (command == "name") return text_json(product_name);
  // The window shell is part of the program and carries its version.
  if (command == "version" || command == "shell_version") return text_json(product_version);
  if (command == "identifier") return text_json(app_identifier);
  if (command == "supports_multiple_windows") return std::string("true");
  if (command == "bundle_type") {
    auto type = bundle_type();
    // Null tells the page that neither kind of package was recognized.
    return type ? text_json(*type) : std::string("null");
  }
  if (command == "register_listener" || command == "remove_listener") {
    // The desktop has no application-level events (those are the phone platforms' back button and the
    // like): a listener is accepted and never called.
    auto name = event_name_arg(call);
    // The name is still checked, so a malformed one fails even though nothing is registered.
    if (!name) return name.take_error();
    return std::string("null");
  }
  return fail(command_error(call.name, "this shell has no such application command"));
}

}  // namespace

// The 64-bit parameters hold the full range of the unsigned 32-bit image sizes passed by
// image_call.
void write_size(json::writer& w, std::int64_t width, std::int64_t height) {
  w.begin_object();
  w.key("width");
  w.number(width);
  w.key("height");
  w.number(height);
  w.end_object();
}

// Coordinates are signed, so a point left of or above the origin keeps its sign.
void write_position(json::writer& w, std::int64_t x, std::int64_t y) {
  w.begin_object();
  w.key("x");
  w.number(x);
  w.key("y");
  w.number(y);
  w.end_object();
}

// ---- arguments ----

result<std::optional<std::string>> optional_text_arg(const command_call& call, std::string_view key) {
  // Absent, null and a call with no argument object all give an empty optional, which is success.
  // A present value of another type is an error, and an empty string stays distinct from no value.
  const json::value* v = call.args ? call.args->find(key) : nullptr;
  if (!v || v->is_null()) return std::optional<std::string>();
  auto text = read_arg<std::string>(call, key);
  if (!text) return text.take_error();
  return std::optional<std::string>(std::move(*text));
}

// Accepts two shapes: a list of numbers, or an object from index to number, which is how
// JSON.stringify writes a Uint8Array. The returned string is only a byte container and may hold
// zeros or invalid UTF-8.
result<std::string> bytes_arg(const command_call& call, std::string_view key) {
  const json::value* v = call.args ? call.args->find(key) : nullptr;
  if (v && v->is_object()) {
    const auto& members = v->as_object();
    // The member count fixes the length, so an index at or past it is refused: {"0":7,"2":9} has
    // two members, and index 2 does not fit.
    std::string out(members.size(), '\0');
    for (const auto& [index, byte] : members) {
      auto at = json::value::from_number_text(index).as_u64();
      auto b = byte.as_u64();
      // Plain digits only, so a key in another number notation, such as "1e0", is not taken for an
      // index.
      bool digits = !index.empty() && index.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || !at || *at >= out.size() || !b || *b > 255)
        return fail(invalid_args_text(key, call.name, "expected bytes: numbers 0 to 255 in order"));
      // Each byte is placed by its own index, so the order of the members does not matter; "10"
      // may come before "2".
      out[*at] = static_cast<char>(*b);
    }
    return out;
  }
  auto bytes = read_arg<std::vector<std::uint8_t>>(call, key);
  if (!bytes) return bytes.take_error();
  return std::string(bytes->begin(), bytes->end());
}

// Takes one "path" or a list "paths" and gives a list either way. If both are present the list is
// used; if neither is, the error names "paths". On success there is at least one entry.
result<std::vector<std::string>> paths_arg(const command_call& call) {
  const json::value* single = call.args ? call.args->find("path") : nullptr;
  const json::value* list = call.args ? call.args->find("paths") : nullptr;
  if (single && !list) {
    auto path = read_arg<std::string>(call, "path");
    if (!path) return path.take_error();
    return std::vector<std::string>{std::move(*path)};
  }
  auto paths = read_arg<std::vector<std::string>>(call, "paths");
  if (!paths) return paths.take_error();
  if (paths->empty()) return fail(invalid_args_text("paths", call.name, "no path given"));
  return std::move(*paths);
}

// ---- paths ----

std::string normalize_path(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (auto c : components(path)) {
    if (c != "..") {
      kept.push_back(c);
    } else if (!kept.empty() && kept.back() != "..") {
      // A ".." cancels the real name before it but not another "..", so "../../x" keeps both of
      // its climbs.
      kept.pop_back();
    } else if (!absolute) {
      kept.push_back(c);  // a relative path may climb above its start; the root has no parent
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // "a/.." cancels out completely and becomes ".", while an absolute path always has at least its
  // "/".
  return out.empty() ? "." : out;
}

// Only the first non-empty part decides whether the result is absolute. Later leading slashes are
// swallowed, so "a" and "/b" give "a/b"; resolve_paths treats them differently. No parts at all
// give ".".
std::string join_paths(std::span<const std::string> parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

// Each absolute part starts afresh. From "/home/u", the parts "a", "/etc" and "../b" go through
// "/home/u/a", "/etc" and "/etc/../b" and end as "/b". The result is absolute only if cwd or some
// part is.
std::string resolve_paths(std::span<const std::string> parts, std::string_view cwd) {
  std::string current(cwd);
  for (const auto& p : parts) {
    if (p.empty()) continue;
    current = p.front() == '/' ? p : current + "/" + p;
  }
  return normalize_path(current);
}

// A trailing slash is ignored, so "/a/b/" gives "b". The root, an empty path and one ending in
// ".." are errors, since they name no file.
result<std::string> path_basename(std::string_view path, std::string_view suffix) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return fail("the path " + json::quote(path) + " has no file name");
  std::string_view name = parts.back();
  // The name must be longer than the suffix, so a file called ".txt" keeps its name when ".txt" is
  // to be removed.
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

// Joins all parts but the last. "/b" gives "/" and "b" gives "."; only a path without parts fails.
// ".." is not worked out, so "a/../b" gives "a/..".
result<std::string> path_dirname(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return fail("the path " + json::quote(path) + " has no parent folder");
  bool absolute = path.starts_with('/');
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

result<std::string> path_extname(std::string_view path) {
  auto name = path_basename(path, {});
  if (!name) return name.take_error();
  auto dot = name->rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".profile" fails. "a.tar.gz" gives
  // "gz", and a name ending in a dot gives an empty extension.
  if (dot == std::string::npos || dot == 0) return fail("the file name " + json::quote(*name) + " has no extension");
  return name->substr(dot + 1);
}

// The view is of the static table, so it stays valid for the whole run.
std::span<const known_folder> known_folders() { return folder_table; }

// Accepts a number or a name in any ASCII case, so 4 and "data" find the same entry. An unknown
// folder and a known one that this system cannot supply are separate errors; only the first lists
// the valid choices.
result<std::string> resolve_known_folder(const json::value& directory, std::string_view app_id,
                                         std::string_view executable) {
  const known_folder* found = nullptr;
  if (auto number = directory.as_u64()) {
    for (const auto& f : folder_table)
      if (f.number == *number) found = &f;
  } else if (directory.is_string()) {
    for (const auto& f : folder_table)
      if (same_name(f.name, directory.as_string())) found = &f;
  }
  if (!found) {
    return fail("unknown folder " + json::write_value(directory) + "; known folders are " + folder_names() +
                " or their numbers 1 to " + std::to_string(folder_table.size()));
  }
  std::string path = folder_path(found->name, app_id, executable);
  if (path.empty()) return fail("this system has no " + std::string(found->name) + " folder");
  // Evens out values taken from the environment: a TMPDIR of "/tmp/" is answered as "/tmp".
  return normalize_path(path);
}

// Only the last part of the name counts: "bin/tool" for the program "/opt/z/app" gives
// "/opt/z/tool". Whether that file exists is not checked.
result<std::string> external_bin_path(std::string_view executable, std::string_view name) {
  auto file = path_basename(name, {});
  if (!file) return file.take_error();
  auto slash = executable.rfind('/');
  if (executable.empty() || slash == std::string_view::npos) return fail("the program's own folder is unknown");
  // For a program directly under the root the folder is already "/", so no second slash is added.
  return std::string(executable.substr(0, slash ? slash : 1)) + (slash ? "/" : "") + *file;
}

// Linux keeps this link to the running program's file. If it cannot be read the result is empty,
// and with an empty path both the Resource folder and external_bin_path answer with an error.
std::string current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// ---- the facilities ----

core_facilities::core_facilities(runtime::event_hub& events, std::string executable)
    : events_(events), executable_(std::move(executable)) {}

// Takes ownership of the pixels and returns the id that later calls use. The entry stays until the
// page closes that id, so each image left open keeps its memory.
std::uint32_t core_facilities::add_image(image_data image) {
  std::uint32_t rid = next_rid_++;
  images_.emplace(rid, std::move(image));
  return rid;
}

// "new" creates an image and is handled before the id is read; every other command must name an
// image that is still held.
result<std::string> core_facilities::image_call(std::string_view command, const command_call& call) {
  if (command == "new") {
    auto rgba = bytes_arg(call, "rgba");
    if (!rgba) return rgba.take_error();
    auto width = read_arg<std::uint32_t>(call, "width");
    if (!width) return width.take_error();
    auto height = read_arg<std::uint32_t>(call, "height");
    if (!height) return height.take_error();
    if (static_cast<std::uint64_t>(*width) * *height * 4 != rgba->size()) {
      return fail(invalid_args_text("rgba", call.name,
                                    "expected " + std::to_string(static_cast<std::uint64_t>(*width) * *height * 4) +
                                        " bytes (width x height x 4), got " + std::to_string(rgba->size())));
    }
    return std::to_string(add_image({*width, *height, std::move(*rgba)}));
  }
  auto rid = rid_arg(call);
  if (!rid) return rid.take_error();
  auto it = images_.find(*rid);
  if (it == images_.end()) return fail(command_error(call.name, "this program has no image " + std::to_string(*rid)));
  const image_data& image = it->second;
  if (command == "size") {
    json::writer w;
    write_size(w, image.width, image.height);
    return w.take();
  }
  if (command == "rgba") {
    json::writer w;
    w.begin_array();
    // The cast makes byte 0xFF appear as 255; a signed char would be written as -1.
    for (char byte : image.rgba) w.number(static_cast<unsigned char>(byte));
    w.end_array();
    return w.take();
  }
  return fail(command_error(call.name, "this shell has no such image command"));
}

// The outer optional says whether the key belongs here, and the result within it says how the call
// went. Errors are therefore wrapped explicitly as result<std::string>, which keeps a refusal
// apart from "not mine".
std::optional<result<std::string>> core_facilities::call(std::string_view key, const command_call& call) {
  if (key.starts_with(path_prefix)) return path_call(key.substr(path_prefix.size()), call, executable_);
  if (key.starts_with(app_prefix)) return app_call(key.substr(app_prefix.size()), call);
  if (key.starts_with(menu_prefix)) return result<std::string>(fail(command_error(key, "this program has no menus")));
  if (key.starts_with(tray_prefix))
    return result<std::string>(fail(command_error(key, "this program has no tray icons")));
  if (key == "plugin:window|activity_name")
    return result<std::string>(fail(command_error(key, "windows on Linux have no Android activity")));
  if (key == "plugin:window|scene_identifier")
    return result<std::string>(fail(command_error(key, "windows on Linux have no iOS scene")));
  if (key == "plugin:window|get_all_windows") {
    return result<std::string>(json::write(std::vector<std::string>{std::string(main_window_label)}));
  }
  if (key == "plugin:webview|get_all_webviews") {
    // The single webview bears the same label as the window that holds it.
    const std::vector<webview_answer> webviews{{std::string(main_window_label), std::string(main_window_label)}};
    return result<std::string>(json::write(webviews));
  }
  if (key.starts_with(image_prefix)) {
    std::string_view command = key.substr(image_prefix.size());
    if (command == "from_bytes" || command == "from_path") return std::nullopt;  // decoding needs the toolkit
    return image_call(command, call);
  }
  if (key == close_resource_key) {
    auto rid = rid_arg(call);
    if (!rid) return result<std::string>(rid.take_error());
    // Images are the only resources held here, and erasing one frees its pixels. Closing the same
    // id twice fails the second time, as nothing is left to erase.
    if (images_.erase(*rid) == 0)
      return result<std::string>(fail(command_error(key, "this program holds no resource " + std::to_string(*rid))));
    return result<std::string>("null");
  }
  if (key.starts_with(event_prefix)) {
    std::string_view command = key.substr(event_prefix.size());
    auto name = event_name_arg(call);
    if (!name) return result<std::string>(name.take_error());
    // Only a fresh number is handed out and no listener is recorded here, which is why unlisten
    // has nothing to undo.
    if (command == "listen") return result<std::string>(std::to_string(next_listener_++));
    if (command == "unlisten") return result<std::string>("null");
    if (command == "emit_to") {
      const json::value* target = call.args ? call.args->find("target") : nullptr;
      if (!target) {
        return result<std::string>(
            fail(invalid_args_text("target", call.name, "command " + call.name + " missing required key target")));
      }
      // A target that is not this window still counts as success, but nothing is emitted.
      if (!target_reaches_main(*target)) return result<std::string>("null");  // no window of that label
    }
    // The argument object can be used without a null check because event_name_arg has already
    // found "event" in it. A missing payload is sent as null.
    const json::value* payload = call.args->find("payload");
    // Through the process's event sink, exactly as native events travel, to every listener of the window.
    events_.emit(*name, payload ? json::write_value(*payload) : "null");
    return result<std::string>("null");
  }
  // No prefix or key above matched, so the caller may offer the call elsewhere.
  return std::nullopt;
}

}  // namespace zelk::shell
