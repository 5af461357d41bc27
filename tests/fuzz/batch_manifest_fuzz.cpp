// Fuzzes the batch manifest reader: a manifest read from JSON either breaks a rule or obeys every rule as
// restated here; the verdict does not depend on the order of its entries; its canonical form reads back to
// the same form and digest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/record.hpp"
#include "json/utf8.hpp"
#include "transfer/batch_manifest.hpp"
#include "transfer/file_names.hpp"
#include "transfer/wire.hpp"

namespace {

using namespace zelk;

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

void check_accepted(const transfer::transfer_manifest& m, std::uint64_t total) {
  const std::size_t entries = m.files.size() + m.directories.size();
  FUZZ_CHECK(entries >= 1 && entries <= transfer::max_batch_entries);
  std::set<std::string> paths;
  std::set<std::string_view> directories;
  for (const auto& dir : m.directories) {
    FUZZ_CHECK(transfer::is_valid_relative_path(dir));
    paths.insert(dir);
    directories.insert(dir);
  }
  std::uint64_t sum = 0;
  for (const auto& file : m.files) {
    FUZZ_CHECK(transfer::is_valid_relative_path(file.relative_path));
    FUZZ_CHECK(file.size <= transfer::max_batch_file_size);
    FUZZ_CHECK(is_hex_digest(file.sha256));
    paths.insert(file.relative_path);
    sum += file.size;
  }
  // No two entries land on the same name, not even byte for byte equal ones.
  FUZZ_CHECK(paths.size() == entries);
  FUZZ_CHECK(sum == total);
  // Every entry's folder is itself an entry, so nothing is created outside what the receiver approved.
  for (const auto& path : paths) {
    const auto parent = parent_of(path);
    FUZZ_CHECK(parent.empty() || directories.contains(parent));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelk::fuzz::as_text(data, size);
  FUZZ_CHECK(!json::is_valid_utf8(text) || json::is_valid_utf8(transfer::unicode_lower(text)));

  auto read = json::read<transfer::transfer_manifest>(text);
  if (!read) return 0;
  auto& manifest = *read;

  const auto verdict = transfer::validate_manifest(manifest);
  if (verdict) check_accepted(manifest, *verdict);

  // The same entries in the opposite order get the same verdict.
  auto reversed = manifest;
  std::reverse(reversed.files.begin(), reversed.files.end());
  std::reverse(reversed.directories.begin(), reversed.directories.end());
  const auto reversed_verdict = transfer::validate_manifest(reversed);
  FUZZ_CHECK(reversed_verdict.ok() == verdict.ok());
  if (verdict) FUZZ_CHECK(*reversed_verdict == *verdict);

  // The canonical form is a fixed point: read back and written again it is the same text, so both sides hash
  // the same bytes.
  const std::string canonical = transfer::write_manifest(manifest);
  auto again = json::read<transfer::transfer_manifest>(canonical);
  FUZZ_CHECK(again.ok());
  const auto& reread = *again;
  FUZZ_CHECK(transfer::write_manifest(reread) == canonical);
  FUZZ_CHECK(transfer::manifest_digest(reread) == transfer::manifest_digest(manifest));
  FUZZ_CHECK(transfer::validate_manifest(reread).ok() == verdict.ok());
  return 0;
}
