// The desktop window: one GTK window holding the webview that shows the embedded page.
#pragma once

#include <string>

#include "shell/services.hpp"

namespace zelk::shell::window {

struct window_options {
  // Lets WebKitWebDriver drive the window (tests only; switched on by ZELK_WEBDRIVER=1).
  bool automation = false;
  // Logs start-up milestones on stderr for the window benchmark (ZELK_TIMING=1).
  bool timing = false;
};

// Initialises GTK; false (with the reason) when no display can be opened.
bool init_toolkit(int& argc, char**& argv, std::string& why);

// Registers the program's scheme, creates the window "main" with its webview, starts loading the start
// page and shows it. Installs the sink that delivers the run's events to the page. Page calls run against
// `context`, which must live until the process ends. Closing the window ends the process with status 0.
void open_main_window(const window_options& options, services& context);

// Runs the GTK main loop on the calling thread; never returns.
[[noreturn]] void run_main_loop();

}  // namespace zelk::shell::window
