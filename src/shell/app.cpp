// The network side's start-up, shared by the program and the headless test shell.
#include "shell/app.hpp"

#include "http/server.hpp"
#include "shell/routes.hpp"

namespace zelk::shell {

void start_services(services& s) {
  http::raise_descriptor_limit();
  s.connectivity.network.set_router_factory([&s] { return build_router(s); });
  s.connectivity.network.start_at_launch();
}

}  // namespace zelk::shell
