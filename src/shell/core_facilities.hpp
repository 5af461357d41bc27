// The shell facilities that need no display: paths and known folders, application facts, events from the
// page, images held for the page, resources, and the answers for objects this program never creates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "shell/dispatcher.hpp"

namespace zelk::shell {

// The shapes every facility answers sizes and positions in: {width, height} and {x, y}.
void write_size(json::writer& w, std::int64_t width, std::int64_t height);
void write_position(json::writer& w, std::int64_t x, std::int64_t y);

// ---- reading a shell command's arguments ----

// The member `key` as text; absent or null gives nothing, another type is an "invalid args" error.
result<std::optional<std::string>> optional_text_arg(const command_call& call, std::string_view key);
// Bytes: an array of numbers 0 to 255, or a typed array as the page's JSON writes it ({"0": n, "1": n, ...}).
result<std::string> bytes_arg(const command_call& call, std::string_view key);
// The paths of a call: `{paths: [...]}`, or a single `{path}`.
result<std::vector<std::string>> paths_arg(const command_call& call);

// ---- path arithmetic (lexical, POSIX paths; nothing is looked up on disk) ----

// "." and empty components removed, ".." taken back over the component before it ("/.." is "/"); no
// trailing "/" but for the root; an empty path is ".".
std::string normalize_path(std::string_view path);
// The components joined with "/" and normalized, empty ones skipped; no component at all gives ".".
std::string join_paths(std::span<const std::string> parts);
// From `cwd`, each component in turn: an absolute one starts over, a relative one is appended; normalized.
std::string resolve_paths(std::span<const std::string> parts, std::string_view cwd);
// The last component, without `suffix` when it ends so (and is more than it); fails for "/", "" and "..".
result<std::string> path_basename(std::string_view path, std::string_view suffix);
// The folder holding the last component ("." for a bare name); fails for "/" and "".
result<std::string> path_dirname(std::string_view path);
// What follows the last "." of the last component; fails when it has none (a leading dot does not count).
result<std::string> path_extname(std::string_view path);

// A known folder, by the name or the number the page scripts use.
struct known_folder {
  std::string_view name;
  std::uint32_t number;
};
std::span<const known_folder> known_folders();
// The absolute path of a known folder (`directory` a name or a number), from the XDG base and user
// folders of the environment; `app_id` names the program's own sub-folders.
result<std::string> resolve_known_folder(const json::value& directory, std::string_view app_id,
                                         std::string_view executable);
// Where a helper binary shipped with the program sits: beside the executable, under its own file name.
result<std::string> external_bin_path(std::string_view executable, std::string_view name);

// ---- the facilities ----

struct image_data {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width * height * 4 bytes
};

// State the page's calls build up: images it made and its event listener ids. One per window, used on
// the window's thread only.
class core_facilities {
 public:
  core_facilities(runtime::event_hub& events, std::string executable);

  // Answers a key handled here; nothing when the key needs the window (dialogs, the window's own facts).
  std::optional<result<std::string>> call(std::string_view key, const command_call& call);

  // Keeps a decoded image for the page and answers its resource id.
  std::uint32_t add_image(image_data image);

 private:
  result<std::string> image_call(std::string_view command, const command_call& call);

  runtime::event_hub& events_;
  std::string executable_;
  std::map<std::uint32_t, image_data> images_;
  std::uint32_t next_rid_ = 1;
  std::uint32_t next_listener_ = 1;
};

// The program's executable, as the kernel tells it; empty when it cannot.
std::string current_executable();

}  // namespace zelk::shell
