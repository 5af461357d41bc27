// Abnormal end of the process on an impossible state.
#include "runtime/fatal.hpp"

#include <cstdlib>

#include "runtime/log.hpp"

namespace zelk {

void fatal(std::string_view message) {
  log::line(message);
  std::abort();
}

}  // namespace zelk
