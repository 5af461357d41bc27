// Fuzzes the name rules: whatever they accept is a plain name, or a relative path that stays inside the folder
// it is joined to, checked here by rules written independently of theirs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/utf8.hpp"
#include "transfer/file_names.hpp"

namespace {

using namespace zelk;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What any accepted single name must be, whatever else the rules refuse.
void check_accepted_name(std::string_view name) {
  FUZZ_CHECK(!name.empty() && name.size() <= transfer::max_file_name_bytes);
  FUZZ_CHECK(json::is_valid_utf8(name));
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.back() != ' ' && name.back() != '.');
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7f);
    FUZZ_CHECK(std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos);
  }
  // The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
  for (std::size_t i = 0; i + 1 < name.size(); ++i)
    FUZZ_CHECK(!(name[i] == '\xc2' && static_cast<unsigned char>(name[i + 1]) <= 0x9f));
}

std::vector<std::string_view> split_on_slash(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelk::fuzz::as_text(data, size);

  const bool name_ok = transfer::is_valid_file_name(text);
  if (name_ok) check_accepted_name(text);

  const bool path_ok = transfer::is_valid_relative_path(text);
  const auto parts = split_on_slash(text);
  if (parts.size() == 1) {
    // One component: a path is a name that is not the staging folder's.
    FUZZ_CHECK(path_ok == (name_ok && !equals_ignoring_ascii_case(text, ".partial")));
  }
  if (!path_ok) return 0;

  FUZZ_CHECK(text.size() <= transfer::max_relative_path_bytes);
  FUZZ_CHECK(parts.size() <= transfer::max_relative_path_components);
  for (std::string_view part : parts) {
    FUZZ_CHECK(transfer::is_valid_file_name(part));
    check_accepted_name(part);
    FUZZ_CHECK(!equals_ignoring_ascii_case(part, ".partial"));
  }

  // Joined to a folder, the path names something strictly inside it.
  const std::filesystem::path base("/base/folder");
  const auto joined = (base / std::string(text)).lexically_normal();
  const auto inside = joined.lexically_relative(base);
  FUZZ_CHECK(!inside.empty());
  FUZZ_CHECK(*inside.begin() != "..");
  FUZZ_CHECK(inside != ".");
  FUZZ_CHECK(joined.is_absolute());
  return 0;
}
