// The program's start-up order: the window and its webview first, then the network side.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "runtime/log.hpp"
#include "shell/app.hpp"
#include "shell/window/window.hpp"

namespace zelk::shell {

namespace {

// Started without standard streams (from a desktop launcher), descriptors 0-2 must still be taken, or the
// first socket or file the program opens would receive its diagnostic lines.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
    if (null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    } else {
      fcntl(fd, F_SETFD, 0);
    }
  }
}

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string(v) == "1";
}

}  // namespace

void run(int argc, char** argv) {
  hold_standard_descriptors();
  // A peer that disappears mid-write, or a closed stderr pipe, must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  window::window_options options;
  options.automation = env_flag("ZELK_WEBDRIVER");
  options.timing = env_flag("ZELK_TIMING");
  // Driven by WebKitWebDriver: die with the driver instead of lingering when it is stopped.
  if (options.automation) prctl(PR_SET_PDEATHSIG, SIGTERM);

  std::string why;
  if (!window::init_toolkit(argc, argv, why)) {
    // Nothing has started yet: no service listens, no advertisement goes out.
    log::line("ZELK Transfer cannot start: " + why);
    _exit(1);
  }
  // Never destroyed: connection and command tasks may still reach the stores while the process ends.
  auto* stores = new services();
  window::open_main_window(options, *stores);
  // The window and its webview exist (the page is loading); the network comes up beside them, and the
  // page's first commands are served whether or not it is up yet.
  start_services(*stores);
  window::run_main_loop();
}

}  // namespace zelk::shell
