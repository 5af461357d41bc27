// Placing a finished file under its final name without ever replacing a file that already has that name.
#pragma once

#include <filesystem>
#include <string>

namespace zelk::platform {

enum class placement_outcome { placed, exists, failed };

struct placement {
  placement_outcome what = placement_outcome::placed;
  std::string error;  // the system's text when what == failed
};

// The system calls placement uses; tests replace them to play a file system without hard links.
struct placement_calls {
  int (*link)(const char* from, const char* to);
  int (*rename_noreplace)(const char* from, const char* to);
};
placement_calls system_placement_calls();

// Gives the file at `from` the name `to`, failing with `exists` when `to` is already taken. A hard link
// where the file system has them, else a rename that refuses an existing name (vfat, exFAT, some network
// mounts); never a plain rename, which would replace. On success `from` no longer names the file and the
// new name is flushed to its folder.
placement place_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
placement place_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                           const placement_calls& calls);

}  // namespace zelk::platform
