// The checked list of a selection of files and folders that a batch is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/record.hpp"

#include "runtime/result.hpp"
#include "transfer/wire.hpp"

namespace zelk::transfer {

inline constexpr std::size_t max_scan_depth = 64;
inline constexpr std::size_t max_scan_entries = 10'000;
inline constexpr std::uint64_t max_scanned_file_size = max_file_size;

inline constexpr std::string_view no_selection_text = "No files or folders selected";
inline constexpr std::string_view invalid_selected_path_text = "Invalid selected path";
inline constexpr std::string_view unsupported_root_name_text = "Unsupported root name";
inline constexpr std::string_view nesting_limit_text = "Folder nesting limit exceeded";
inline constexpr std::string_view entry_limit_text = "Batch entry limit exceeded";
inline constexpr std::string_view unsupported_filename_text = "Unsupported filename";

struct scanned_file {
  std::string path;           // as the scan reached it: the root as given, joined with each item name
  std::string relative_path;  // '/'-separated, first component the root's name
  std::uint64_t size = 0;
  // The path on this computer stays out of what the page is shown.
  static constexpr std::string_view record_name = "ScannedFile";
  static constexpr auto fields = std::make_tuple(json::field("relative_path", &scanned_file::relative_path),
                                                 json::field("size", &scanned_file::size));
};

struct batch_scan {
  std::vector<scanned_file> files;      // sorted by relative path, bytewise
  std::vector<std::string> directories;  // sorted, bytewise
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  std::uint64_t folder_count = 0;
  static constexpr std::string_view record_name = "BatchScan";
  static constexpr auto fields = std::make_tuple(
      json::field("files", &batch_scan::files), json::field("directories", &batch_scan::directories),
      json::field("total_size", &batch_scan::total_size), json::field("file_count", &batch_scan::file_count),
      json::field("folder_count", &batch_scan::folder_count));
};

// A file or folder name a batch may carry: the file-name rule, and not the receiver's staging folder.
bool is_valid_batch_name(std::string_view name);

// Walks the selected roots: metadata and listings only, never contents. Blocking; keep it off the workers.
result<batch_scan> scan_batch(const std::vector<std::string>& roots);

std::string write_batch_scan(const batch_scan& scan);

}  // namespace zelk::transfer
