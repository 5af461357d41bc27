// The application: start-up of the runtime, the network side and the window.
#pragma once

#include "shell/services.hpp"

namespace zelk::shell {

// Everything the program starts besides the window: the route table over `s` and the network start-up
// task. `s` must live until the process ends.
void start_services(services& s);

// The program: opens the window, then starts the network side; never returns (closing the window ends
// the process with status 0). Defined with the window (shell/window/run.cpp).
[[noreturn]] void run(int argc, char** argv);

}  // namespace zelk::shell
