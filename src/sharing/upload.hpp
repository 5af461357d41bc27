// POST /upload: a browser puts one file into the receive folder, gated by the pairing code in the
// form's first part; the file is staged and placed under its name only once it arrived whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "http/server.hpp"
#include "sharing/credentials.hpp"
#include "transfer/wire.hpp"

namespace zelk::sharing {

inline constexpr std::uint64_t max_upload_file_bytes = transfer::max_file_size;
// A credential is at most a 64-byte token; one byte more is read to tell a longer value apart.
inline constexpr std::size_t max_credential_part_bytes = 65;
// Before the credential part has ended nobody has shown a right to send more: the preamble, that part's head
// and its content together are read this far at most.
inline constexpr std::uint64_t unproved_upload_bytes = 64 * 1024;
inline constexpr std::size_t upload_write_buffer = 262'144;
// A browser that sends nothing for this long has gone; the staged file is then removed.
inline constexpr auto browser_upload_idle_limit = std::chrono::seconds(120);
inline constexpr std::string_view unnamed_upload_name = "received_file";

inline constexpr std::string_view invalid_boundary_text = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view multipart_parse_text = "Error parsing `multipart/form-data` request";
inline constexpr std::string_view pairing_code_required_text = "Pairing code required";
inline constexpr std::string_view desktop_upload_text = "Desktop uploads require receiver approval";
inline constexpr std::string_view downloads_not_found_text = "Downloads folder not found";
inline constexpr std::string_view no_file_received_text = "No file received";
inline constexpr std::string_view invalid_filename_text = "Invalid filename";
inline constexpr std::string_view max_file_size_text = transfer::file_too_large_text;
inline constexpr std::string_view file_received_prefix = "File received: ";
// Standard-error line of a failed upload: the prefix, the status, "): " and the answer's text.
inline constexpr std::string_view upload_failed_log_prefix = "[ZELK Upload] Browser upload failed (";

struct browser_upload_options {
  std::uint64_t max_file_bytes = max_upload_file_bytes;
  std::chrono::steady_clock::duration idle_limit = browser_upload_idle_limit;
};

runtime::task<http::response> handle_upload(http::request& req, credential_stores credentials,
                                            browser_upload_options options, std::filesystem::path downloads_folder);

}  // namespace zelk::sharing
