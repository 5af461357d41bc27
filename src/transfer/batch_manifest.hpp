// A batch's manifest: the one check both sides run on it, its canonical JSON and the digest of that form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "runtime/result.hpp"
#include "transfer/approvals.hpp"
#include "transfer/wire.hpp"

namespace zelk::transfer {

inline constexpr std::size_t max_batch_entries = 10'000;
inline constexpr std::uint64_t max_batch_file_size = max_file_size;

inline constexpr std::string_view invalid_entry_count_text = "Invalid batch entry count";
inline constexpr std::string_view invalid_directory_path_text = "Invalid directory path";
inline constexpr std::string_view duplicate_directory_text = "Duplicate directory";
inline constexpr std::string_view invalid_file_path_text = "Invalid file path";
inline constexpr std::string_view duplicate_destination_text = "Duplicate destination";
inline constexpr std::string_view batch_file_too_large_text = "File exceeds 100 GB";
inline constexpr std::string_view missing_parent_text = "Missing parent directory";

// The full Unicode lower-case mapping of UTF-8 text, the same on every machine whatever its locale.
// Text that is not valid UTF-8 is answered unchanged.
std::string unicode_lower(std::string_view text);

// The manifest as the offer route reads it: read()'s records and failure texts, built straight from the
// text. Entries past max_batch_entries + 1 are judged but not kept, since validate_manifest refuses the
// count anyway.
result<transfer_manifest> read_manifest(std::string_view text);

// The manifest's rules in their fixed order; answers the sum of the file sizes or the first rule broken.
result<std::uint64_t> validate_manifest(const transfer_manifest& manifest);

// The canonical JSON: compact, keys in declared order. The body of the offer and the input of its digest.
std::string write_manifest(const transfer_manifest& manifest);

// Lower-case hex SHA-256 of the canonical JSON.
std::string manifest_digest(const transfer_manifest& manifest);

// "Batch: {files} files, {directories} directories", plural whatever the counts.
std::string batch_approval_name(std::size_t files, std::size_t directories);

}  // namespace zelk::transfer
