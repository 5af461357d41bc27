// The page's files, compiled into the program Brotli-compressed, and how they are served.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk::shell {

struct asset_record {
  const char* path;  // "/index.html": the file's path under ui/ with a leading "/"
  const unsigned char* packed;
  std::size_t packed_size;
  std::size_t size;  // bytes once unpacked
};

// The page's files (every file under ui/ but notes and tests), sorted by path.
std::span<const asset_record> page_assets();
// The program's icon among the page's files: 1024 x 1024 RGB PNG, also the window's icon.
inline constexpr std::string_view app_icon_asset = "/assets/corvantix-icon.png";

// Exact-path lookup with no allocation; nullptr for a path that is not a key.
const asset_record* find_asset(std::span<const asset_record> table, std::string_view path);

// The unpacked bytes; nothing when the body does not decompress to its recorded size.
std::optional<std::string> unpack_asset(const asset_record& record);

// The content type the page needs for a path (by extension); "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// Sent with every page response: scripts and styles only from the program's own scheme, so markup
// injected into the page can never run code (the page can call every command).
inline constexpr std::string_view page_content_security_policy =
    "default-src 'none'; script-src zelk:; style-src zelk:; img-src zelk: data: blob:; font-src zelk: data:; "
    "connect-src zelk:; media-src zelk: blob:; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

}  // namespace zelk::shell
