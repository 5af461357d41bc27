// The application: start-up of the runtime, the network side and the window.
#pragma once

#include "shell/services.hpp"

namespace zelk::shell {

// Everything the program starts besides the window: the route table over `s` and the network start-up
// task. `s` must live until the process ends.
void start_services(services& s);

int run(int argc, char** argv);

}  // namespace zelk::shell
