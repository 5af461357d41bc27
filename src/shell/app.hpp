// The application: start-up of the runtime, the network side and the window.
#pragma once

namespace zelk::shell {

int run(int argc, char** argv);

}  // namespace zelk::shell
