// Lookup and unpacking of the embedded page files.
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace zelk::shell {

// Finds a page file in a compiled-in table, unpacks it and picks its content type. The table and
// its count are defined elsewhere and only reached through page_assets; find_asset yields a record
// that unpack_asset then expands into a fresh string. content_type_for looks at the path alone, so
// it works without a record.
extern const asset_record page_asset_table[];
extern const std::size_t page_asset_table_count;

std::span<const asset_record> page_assets() { return {page_asset_table, page_asset_table_count}; }

const asset_record* find_asset(std::span<const asset_record> table, std::string_view path) {
  // The binary search needs the table in ascending byte order of path; a record out of order could
  // be missed.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const asset_record& r, std::string_view p) { return std::string_view(r.path) < p; });
  if (it == table.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

std::optional<std::string> unpack_asset(const asset_record& record) {
  std::string out(record.size, '\0');
  // Passed in as the room available and set by the decoder to the bytes written, hence the second
  // check against the recorded size.
  std::size_t produced = record.size;
  // An empty file still needs a valid buffer pointer for the decoder.
  char empty = 0;
  auto* dst = reinterpret_cast<uint8_t*>(record.size ? out.data() : &empty);
  if (BrotliDecoderDecompress(record.packed_size, record.packed, &produced, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      produced != record.size) {
    return std::nullopt;
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot);
  for (const auto& [e, type] : types) {
    // Equal lengths are required, so ".woff2" cannot match ".woff"; the loop below folds only the
    // path's capitals, since the table is lower case.
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size() && same; ++i)
      same = e[i] == (ext[i] >= 'A' && ext[i] <= 'Z' ? ext[i] - 'A' + 'a' : ext[i]);
    if (same) return type;
  }
  return "application/octet-stream";
}

}  // namespace zelk::shell
