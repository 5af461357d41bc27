// Placing a finished file under its final name without ever replacing a file that already has that name.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zelk::platform {

// When the staging name no longer holds the file that was written (something was put in its place).
inline constexpr std::string_view staging_replaced_text = "Staging file was replaced";

// The system calls placement uses, each relative to folder descriptors; tests replace them to play a file
// system without hard links.
struct placement_calls {
  int (*link)(int from_dir, const char* from, int to_dir, const char* to);
  int (*rename_noreplace)(int from_dir, const char* from, int to_dir, const char* to);
};
placement_calls system_placement_calls();

// Where a file is staged and where it goes: names inside open folders, so nothing on the way is resolved
// again (a folder swapped for a link meanwhile changes nothing).
struct placement_request {
  int file = -1;  // the staged file, open: only that very file is ever placed
  int from_dir = -1;
  std::string from;
  int to_dir = -1;
  std::string to;
};

// Gives the staged file the name `to`, failing with an error of kind conflict when `to` is already taken.
// A hard link where the file system has them, else a rename that refuses an existing name (vfat, exFAT,
// some network mounts); never a plain rename, which would replace. A staging name that holds anything
// but `file` is never placed (staging_replaced_text). On success `from` no longer names the file and the
// new name is flushed to its folder.
result<void> place_no_replace(const placement_request& request);
result<void> place_no_replace(const placement_request& request, const placement_calls& calls);

// The same for a staged file and a final name given as paths beneath the open folder `dir`, each of their
// folders resolved without following a link.
result<void> place_no_replace_beneath(int dir, int file, std::string_view from, std::string_view to);

}  // namespace zelk::platform
