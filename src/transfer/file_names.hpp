// The one rule for names that reach the disk: single file or folder names, and batch relative paths.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelk::transfer {

inline constexpr std::size_t max_file_name_bytes = 240;
inline constexpr std::size_t max_relative_path_bytes = 4096;
inline constexpr std::size_t max_relative_path_components = 65;

// True when the UTF-8 text may be used as one file or folder name: 1 to 240 bytes, not "." or "..",
// no trailing space or dot, no control or forbidden character, not a reserved device name.
// Text that is not well-formed UTF-8 is refused.
bool is_valid_file_name(std::string_view name);

// True when the text is a '/'-separated path whose every component is a valid file name other
// than ".partial" (any ASCII case), with at most 65 components and 4096 bytes; such a path never
// leaves the folder it is joined to.
bool is_valid_relative_path(std::string_view path);

}  // namespace zelk::transfer
