// The network side's start-up, shared by the program and the headless test shell.
#include "shell/app.hpp"

#include "http/server.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/routes.hpp"
#include "transfer/resume.hpp"

namespace zelk::shell {

void start_services(services& s) {
  http::raise_descriptor_limit();
  // Partial files of earlier runs can never be resumed; left alone they fill the disk.
  if (auto base = platform::receive_base_folder(s.transfer.downloads_folder)) {
    boost::asio::post(runtime::blocking_pool(), [folder = *base] {
      if (auto n = transfer::remove_stale_partial_files(folder); n > 0)
        log::line("[ZELK Resume] Removed " + std::to_string(n) + " stale partial files");
    });
  }
  s.connectivity.network.set_router_factory([&s] { return build_router(s); });
  s.connectivity.network.start_at_launch();
}

}  // namespace zelk::shell
