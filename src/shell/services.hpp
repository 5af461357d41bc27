// Every store of the run, built once at start and handed to the route table and the commands.
#pragma once

#include "connectivity/services.hpp"
#include "sharing/services.hpp"
#include "transfer/services.hpp"

namespace zelk::shell {

// Built in order: each subsystem's stores refer only to those of the subsystems below it.
class services {
 public:
  explicit services(connectivity::identity_source identity = connectivity::load_desktop_identity,
                    transfer::service_options transfer_options = {})
      : connectivity(std::move(identity)), transfer(connectivity, std::move(transfer_options)),
        sharing(connectivity, transfer.downloads_folder) {}
  services(const services&) = delete;
  services& operator=(const services&) = delete;

  connectivity::services connectivity;
  transfer::services transfer;
  sharing::services sharing;
};

}  // namespace zelk::shell
