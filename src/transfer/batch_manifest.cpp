// Manifest checks and canonical form. Duplicates are judged on lower-cased paths so a receiver whose file
// system ignores case (or a user who reads the folder) never sees two entries land on one name.
#include "transfer/batch_manifest.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <limits>
#include <memory>
#include <unordered_set>

#include "json/record.hpp"
#include "json/streamed.hpp"
#include "platform/sha256.hpp"
#include "runtime/fatal.hpp"
#include "transfer/file_names.hpp"

namespace zelk::transfer {

namespace {

// The root locale: no language-specific rules (no Turkish dotless i), so both sides agree.
constexpr const char* root_locale = "";

struct case_map_closer {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Read-only after creation, which is what makes sharing it between threads safe.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, case_map_closer> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, case_map_closer> m(ucasemap_open(root_locale, 0, &status));
    if (U_FAILURE(status) || !m) fatal("cannot open the Unicode case mapping");
    return m;
  }();
  return map.get();
}

// The parent part of a '/'-separated path, or empty when it has none.
std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return std::string(text);
  // Lower-casing grows UTF-8 text by at most a few bytes per character; retry once with the size asked for.
  std::string out(text.size() + text.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

result<transfer_manifest> read_manifest(std::string_view text) {
  return json::read_streamed<transfer_manifest>(text, max_batch_entries + 1);
}

result<std::uint64_t> validate_manifest(const transfer_manifest& manifest) {
  const std::size_t entries = manifest.files.size() + manifest.directories.size();
  if (entries < 1 || entries > max_batch_entries) return fail(std::string(invalid_entry_count_text));

  std::unordered_set<std::string> lowered;
  std::unordered_set<std::string_view> declared;
  lowered.reserve(entries);
  declared.reserve(manifest.directories.size());
  for (const auto& dir : manifest.directories) {
    if (!is_valid_relative_path(dir)) return fail(std::string(invalid_directory_path_text));
    if (!lowered.insert(unicode_lower(dir)).second) return fail(std::string(duplicate_directory_text));
    declared.insert(dir);
  }
  std::uint64_t total = 0;
  for (const auto& file : manifest.files) {
    if (!is_valid_relative_path(file.relative_path)) return fail(std::string(invalid_file_path_text));
    if (!lowered.insert(unicode_lower(file.relative_path)).second) return fail(std::string(duplicate_destination_text));
    if (file.size > max_batch_file_size) return fail(std::string(batch_file_too_large_text));
    if (!is_sha256_hex(file.sha256)) return fail(std::string(invalid_hash_text));
    total += file.size;  // at most 10,000 x 100 GB: far inside 64 bits
  }
  // Parents are compared byte for byte: a parent spelled in another case would be another folder.
  auto has_parent = [&declared](std::string_view path) {
    auto parent = parent_of(path);
    return parent.empty() || declared.contains(parent);
  };
  for (const auto& dir : manifest.directories)
    if (!has_parent(dir)) return fail(std::string(missing_parent_text));
  for (const auto& file : manifest.files)
    if (!has_parent(file.relative_path)) return fail(std::string(missing_parent_text));
  return total;
}

std::string write_manifest(const transfer_manifest& manifest) { return json::write(manifest); }

std::string manifest_digest(const transfer_manifest& manifest) {
  return platform::sha256_hex(write_manifest(manifest));
}

std::string batch_approval_name(std::size_t files, std::size_t directories) {
  return "Batch: " + std::to_string(files) + " files, " + std::to_string(directories) + " directories";
}

}  // namespace zelk::transfer
