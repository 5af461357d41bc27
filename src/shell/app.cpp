// Application start-up.
#include "shell/app.hpp"

#include <csignal>
#include <unistd.h>

#include "connectivity/network.hpp"
#include "runtime/log.hpp"
#include "shell/routes.hpp"

namespace zelk::shell {

void start_services() {
  connectivity::set_router_factory(build_router);
  connectivity::setup_hook();
}

int run(int, char**) {
  // A peer that disappears mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  start_services();
  log::line("ZELK Transfer: the desktop window is not built yet; only the network side runs (Ctrl-C ends it).");
  for (;;) pause();
}

}  // namespace zelk::shell
