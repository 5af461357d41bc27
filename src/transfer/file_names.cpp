// Name checks shared by the receiving routes, the senders, the batch scan and the download client.
#include "transfer/file_names.hpp"

#include <array>
#include <optional>
#include <string>

#include "runtime/utf8.hpp"

namespace zelk::transfer {

namespace {

// Names Windows peers cannot create; refused everywhere so both sides agree.
constexpr std::array<std::string_view, 22> reserved_device_names = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Both separators are in this set, so a name that passes is_valid_file_name is a single path
// component.
constexpr std::string_view forbidden_characters = "\\/:*?\"<>|";
// Compared only in is_valid_relative_path, without regard to ASCII case; a plain file name may
// still be ".partial".
constexpr std::string_view staging_folder_name = ".partial";

constexpr char32_t first_printable = 0x20;
constexpr char32_t first_c1_control = 0x7f;  // DEL, then the C1 controls up to U+009F
constexpr char32_t last_c1_control = 0x9f;

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_allowed_character(char32_t c) {
  if (c < first_printable) return false;
  if (c >= first_c1_control && c <= last_c1_control) return false;
  // The range test has to come before the cast: narrowed to a char, U+012F would become 0x2F and
  // be refused as '/'.
  return c > 0x7f || forbidden_characters.find(static_cast<char>(c)) == std::string_view::npos;
}

// The stem with its trailing white space removed, code point by code point.
std::string_view trim_trailing_white_space(std::string_view stem) {
  // End offset of the last code point that is not white space; it stays 0 when the stem holds
  // nothing else, which yields an empty stem.
  std::size_t keep = 0;
  for (std::size_t at = 0; at < stem.size();) {
    const auto d = utf8::decode(stem, at);
    if (!d) return stem;  // cannot happen: the whole name was decoded before
    at += d->length;
    if (!is_unicode_white_space(d->value)) keep = at;
  }
  return stem.substr(0, keep);
}

bool is_reserved_device_name(std::string_view name) {
  // The stem ends at the first dot, not the last: "con .tar.gz" gives "con ", trimmed to "con",
  // and is refused as CON. Without a dot, find returns npos and the whole name is the stem.
  const std::string_view stem = trim_trailing_white_space(name.substr(0, name.find('.')));
  // A name such as ".gitignore" has its first dot at 0, so no stem is left to compare.
  if (stem.empty()) return false;
  std::string upper(stem);
  // Only ASCII letters change; the bytes of a multi-byte UTF-8 character are all above 0x7f and
  // pass through untouched.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const std::string_view reserved : reserved_device_names)
    if (upper == reserved) return true;
  return false;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > max_file_name_bytes) return false;
  if (name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  // Steps by code point, so a multi-byte character is judged by its value and not by its bytes.
  // The device name check comes after this loop because its trimming relies on a name that decodes
  // to the end.
  for (std::size_t at = 0; at < name.size();) {
    const auto d = utf8::decode(name, at);
    if (!d || !is_allowed_character(d->value)) return false;
    at += d->length;
  }
  return !is_reserved_device_name(name);
}

bool is_valid_relative_path(std::string_view path) {
  if (path.empty() || path.size() > max_relative_path_bytes) return false;
  // One more than the number of slashes, so "a/b/c" counts 3; the cap is applied before any
  // component is examined.
  std::size_t components = 1;
  for (const char c : path)
    if (c == '/') ++components;
  if (components > max_relative_path_components) return false;
  // Empty components are refused by the name check, which rules out leading, trailing and doubled
  // slashes: for "a/" the second round starts at 2, the end of the text, and sees "". The same
  // check refuses "." and "..", so no component can climb out of the folder.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!is_valid_file_name(component) || equals_ignoring_ascii_case(component, staging_folder_name)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace zelk::transfer
