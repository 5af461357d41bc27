// Paths under one trusted folder opened through directory descriptors without following any link, so a
// link planted beneath the folder (by another local user, say) fails the open instead of leading out of it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/unique_fd.hpp"

namespace zelk::platform {

// Every call answers an empty descriptor with errno set when it fails.

// The trusted folder itself, made with its parents first when `create` is set. Links in the folder's own
// path are followed: where the user's Downloads lives is the user's choice; only what lies beneath is not.
unique_fd open_folder(const std::filesystem::path& folder, bool create);

// `relative` beneath the folder `dir`, opened with `flags` (O_CLOEXEC is always added; O_CREAT takes
// `mode`). No component may be a link (ELOOP, the last one included), ".." or absolute (EXDEV); the path
// may be longer than PATH_MAX. An empty path opens `dir` itself again.
unique_fd open_beneath(int dir, std::string_view relative, int flags, mode_t mode = 0);

// The folder `relative` beneath `dir`, each missing component made with `mode`; an existing link where a
// folder belongs fails (ELOOP or ENOTDIR), it is never followed.
unique_fd make_folders_beneath(int dir, std::string_view relative, mode_t mode);

// The folder that holds the last component of `relative`, opened beneath `dir`, and that component.
struct located {
  unique_fd folder;
  std::string name;
  explicit operator bool() const { return static_cast<bool>(folder); }
};
located locate_beneath(int dir, std::string_view relative);

// The names in the open folder `dir`, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> names_in(int dir);

// Removes `name` in the folder `dir` with everything beneath it, descending only into real folders: a link
// is removed itself, never what it points to. Answers 0, or -1 with errno of the first failure.
int remove_tree_at(int dir, const std::string& name);

// Resolution normally asks openat2 to refuse links on the whole path at once and walks the path one
// O_NOFOLLOW component at a time only where the kernel lacks openat2; tests force the walk to check it.
void force_component_walk(bool on);

}  // namespace zelk::platform
