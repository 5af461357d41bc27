// The browser page's files (src/sharing/browser_page/), built into the program as they stand.
#pragma once

#include <string_view>

namespace zelk::sharing::browser_page_files {

// page.html, with the places {{style}}, {{send_script}} and {{receive_script}} for the three below.
extern const std::string_view page;
extern const std::string_view style;
extern const std::string_view send_script;
extern const std::string_view receive_script;

}  // namespace zelk::sharing::browser_page_files
