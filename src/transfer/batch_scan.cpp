// The batch scan. Only what the receiver can recreate exactly passes: regular files and folders with
// valid names, no links (a link could lead the walk outside the selection), nothing that collides by case.
#include "transfer/batch_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "json/utf8.hpp"
#include "json/record.hpp"
#include "runtime/system_error.hpp"
#include "transfer/batch_manifest.hpp"
#include "transfer/file_names.hpp"
#include "transfer/sender.hpp"

namespace zelk::transfer {

namespace {

constexpr std::string_view staging_name = ".partial";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

struct dir_closer {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct walk {
  batch_scan scan;
  std::unordered_set<std::string> seen;  // lower-cased relative paths of every entry met
};

result<void> scan_entry(const std::filesystem::path& path, const std::string& relative_path, std::size_t depth,
                        walk& w) {
  if (depth > max_scan_depth) return fail(std::string(nesting_limit_text));
  if (w.scan.files.size() + w.scan.directories.size() >= max_scan_entries) return fail(std::string(entry_limit_text));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(system_error_text(errno));
  if (S_ISLNK(st.st_mode)) return fail("Symbolic links are unsupported: " + path.string());
  // A FIFO would block the sender's read for ever, and devices and sockets have no content to send.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail("Unsupported file type: " + path.string());
  if (!w.seen.insert(unicode_lower(relative_path)).second) return fail("Duplicate destination: " + relative_path);

  if (S_ISREG(st.st_mode)) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_scanned_file_size) return fail(std::string(batch_file_too_large_text) + ": " + relative_path);
    w.scan.total_size += size;
    w.scan.files.push_back(scanned_file{path.string(), relative_path, size});
    return {};
  }

  w.scan.directories.push_back(relative_path);
  std::unique_ptr<DIR, dir_closer> dir(::opendir(path.c_str()));
  if (!dir) return fail(system_error_text(errno));
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return fail(system_error_text(errno));
      return {};
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    if (!json::is_valid_utf8(name)) return fail(std::string(unsupported_filename_text));
    if (!is_valid_batch_name(name)) return fail(std::string(unsupported_filename_text) + ": " + std::string(name));
    auto walked = scan_entry(path / name, relative_path + "/" + std::string(name), depth + 1, w);
    if (!walked) return walked;
  }
}

}  // namespace

bool is_valid_batch_name(std::string_view name) {
  return is_valid_file_name(name) && !equals_ignoring_ascii_case(name, staging_name);
}

result<batch_scan> scan_batch(const std::vector<std::string>& roots) {
  if (roots.empty()) return fail(std::string(no_selection_text));
  walk w;
  for (const auto& root : roots) {
    // A trailing separator is no name of its own, and "/" or "x/.." name nothing that could be sent.
    auto name = last_path_component(root);
    if (!name || !json::is_valid_utf8(*name)) return fail(std::string(invalid_selected_path_text));
    if (!is_valid_batch_name(*name)) return fail(std::string(unsupported_root_name_text));
    // Without its trailing separators, so a root that is a link is judged itself, not through the link.
    std::string_view root_path = root;
    while (root_path.size() > 1 && root_path.back() == '/') root_path.remove_suffix(1);
    auto walked = scan_entry(std::filesystem::path(root_path), *name, 0, w);
    if (!walked) return walked.take_error();
  }
  auto& scan = w.scan;
  // std::string compares as unsigned bytes, which is the UTF-8 code point order.
  std::stable_sort(scan.files.begin(), scan.files.end(),
                   [](const scanned_file& a, const scanned_file& b) { return a.relative_path < b.relative_path; });
  std::stable_sort(scan.directories.begin(), scan.directories.end());
  scan.file_count = scan.files.size();
  scan.folder_count = scan.directories.size();
  return std::move(scan);
}

std::string write_batch_scan(const batch_scan& scan) { return json::write(scan); }

}  // namespace zelk::transfer
