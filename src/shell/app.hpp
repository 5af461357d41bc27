// The application: start-up of the runtime, the network side and the window.
#pragma once

namespace zelk::shell {

// Everything the program starts besides the window: the route table and the network start-up task.
void start_services();

int run(int argc, char** argv);

}  // namespace zelk::shell
