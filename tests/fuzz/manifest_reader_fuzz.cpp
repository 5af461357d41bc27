// Fuzzes the offer route's manifest reader against reading through the tree: the same verdict, the same failure
// text, the same records; with fewer items kept than the text holds, what is kept is the first items in order
// and the count rule still refuses it. The first byte picks that smaller item cap; the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/record.hpp"
#include "json/streamed.hpp"
#include "transfer/batch_manifest.hpp"
#include "transfer/wire.hpp"

namespace {

using namespace zelk;
using transfer::transfer_manifest;

bool same_file(const transfer::manifest_file& a, const transfer::manifest_file& b) {
  return a.relative_path == b.relative_path && a.size == b.size && a.sha256 == b.sha256;
}

bool same_verdict(const result<std::uint64_t>& a, const result<std::uint64_t>& b) {
  if (a.ok() != b.ok()) return false;
  return a ? *a == *b : a.error_text() == b.error_text();
}

// `kept` read with a cap of `cap` items agrees with `whole` read without one.
void check_kept_prefix(const transfer_manifest& kept, const transfer_manifest& whole, std::size_t cap) {
  const std::size_t entries = whole.files.size() + whole.directories.size();
  FUZZ_CHECK(kept.files.size() + kept.directories.size() == std::min(entries, cap));
  FUZZ_CHECK(kept.files.size() <= whole.files.size() && kept.directories.size() <= whole.directories.size());
  FUZZ_CHECK(std::equal(kept.files.begin(), kept.files.end(), whole.files.begin(), same_file));
  FUZZ_CHECK(std::equal(kept.directories.begin(), kept.directories.end(), whole.directories.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t small_cap = data[0] % 8;
  const std::string_view text = zelk::fuzz::as_text(data + 1, size - 1);

  const auto tree = json::read<transfer_manifest>(text);
  const auto streamed = transfer::read_manifest(text);
  FUZZ_CHECK(streamed.ok() == tree.ok());
  if (!tree) {
    FUZZ_CHECK(streamed.error_kind() == tree.error_kind());
    FUZZ_CHECK(streamed.error_text() == tree.error_text());
  } else {
    const auto& whole = *tree;
    const auto& read = *streamed;
    check_kept_prefix(read, whole, transfer::max_batch_entries + 1);
    FUZZ_CHECK(same_verdict(transfer::validate_manifest(read), transfer::validate_manifest(whole)));
  }

  // A cap the fuzzer can reach: the failures stay the same and the kept items are the first ones.
  const auto capped = json::read_streamed<transfer_manifest>(text, small_cap);
  FUZZ_CHECK(capped.ok() == tree.ok());
  if (!tree) {
    FUZZ_CHECK(capped.error_text() == tree.error_text());
  } else {
    check_kept_prefix(*capped, *tree, small_cap);
  }
  return 0;
}
