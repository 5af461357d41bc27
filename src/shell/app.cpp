// Application start-up.
#include "shell/app.hpp"

#include "runtime/log.hpp"

namespace zelk::shell {

int run(int, char**) {
  log::line("The desktop window does not run yet.");
  return 1;
}

}  // namespace zelk::shell
