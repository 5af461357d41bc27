// Who the application is: the names the desktop, the window and the page see.
#pragma once

#include <string_view>

namespace zelk::shell {

inline constexpr std::string_view product_name = "ZELK Transfer";
// The version is the build's (project VERSION in CMakeLists.txt), so it is written in one place only.
inline constexpr std::string_view product_version = ZELK_VERSION;
inline constexpr int product_version_major = ZELK_VERSION_MAJOR;
inline constexpr int product_version_minor = ZELK_VERSION_MINOR;
inline constexpr int product_version_patch = ZELK_VERSION_PATCH;
// The reverse-domain identifier: program name, window class and the .desktop file's name.
inline constexpr std::string_view app_identifier = "com.corvantix.transfer";
inline constexpr std::string_view package_name = "zelk-transfer";

// The one window and its page.
inline constexpr std::string_view main_window_label = "main";
inline constexpr int main_window_width = 1100;
inline constexpr int main_window_height = 800;
inline constexpr int main_window_min_width = 420;
inline constexpr int main_window_min_height = 500;

// The program's own URI scheme and the origin its pages are served from.
inline constexpr std::string_view page_scheme = "zelk";
inline constexpr std::string_view page_origin = "zelk://app";
inline constexpr std::string_view start_page_uri = "zelk://app/index.html";

}  // namespace zelk::shell
