// Application start-up.
#include "shell/app.hpp"

#include <csignal>
#include <unistd.h>

#include "runtime/log.hpp"
#include "shell/routes.hpp"

namespace zelk::shell {

void start_services(services& s) {
  s.connectivity.network.set_router_factory([&s] { return build_router(s); });
  s.connectivity.network.start_at_launch();
}

int run(int, char**) {
  // A peer that disappears mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: connection and command tasks may still reach the stores while the process ends.
  auto* stores = new services();
  start_services(*stores);
  log::line("ZELK Transfer: the desktop window is not built yet; only the network side runs (Ctrl-C ends it).");
  for (;;) pause();
}

}  // namespace zelk::shell
