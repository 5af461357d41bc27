// The sharing routes' wire records, shared by the routes and the desktop client so both speak one format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zelk::sharing {

// One entry of POST /files: the share's id, the file's final path component (lossy UTF-8) and its
// length at the moment of listing.
struct shared_file_info {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  static constexpr std::string_view record_name = "SharedFileInfo";
  static constexpr auto fields = std::make_tuple(json::field("id", &shared_file_info::id),
                                                 json::field("name", &shared_file_info::name),
                                                 json::field("size", &shared_file_info::size));
};

// The form of POST /files: a six-digit pairing code or a 64-character session token.
struct files_form {
  std::string pairing;
  static constexpr std::string_view record_name = "FilesForm";
  static constexpr auto fields = std::make_tuple(json::field("pairing", &files_form::pairing));
};

// The form of POST /download. The id is text, not a UUID: any id that no share holds answers
// "File is no longer shared" rather than a form refusal.
struct download_form {
  std::string pairing;
  std::string id;
  static constexpr std::string_view record_name = "DownloadForm";
  static constexpr auto fields =
      std::make_tuple(json::field("pairing", &download_form::pairing), json::field("id", &download_form::id));
};

// Request and answer headers of POST /download, lower case as the HTTP layer writes them.
inline constexpr std::string_view integrity_header = "x-zelk-integrity";
inline constexpr std::string_view integrity_sha256 = "sha256";
inline constexpr std::string_view digest_header = "x-zelk-sha256";

// Route paths, formed against a peer's base address as "{}/files" and "{}/download"; the browser page and
// its upload are asked for by the phone alone.
inline constexpr std::string_view files_path = "/files";
inline constexpr std::string_view download_path = "/download";
inline constexpr std::string_view browser_page_path = "/";
inline constexpr std::string_view upload_path = "/upload";

}  // namespace zelk::sharing
