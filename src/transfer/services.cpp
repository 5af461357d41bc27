// Wiring of the transfer stores.
#include "transfer/services.hpp"

namespace zelk::transfer {

// Keeps references to the session and peer stores of `connectivity`, which must therefore outlive
// this object, and builds the approvals over that same session store.
services::services(connectivity::services& connectivity, service_options options)
    : sessions(connectivity.sessions),
      peers(connectivity.peers),
      approvals(connectivity.sessions, std::move(options.clock)),
      transfers(options.transfer_capacity),
      downloads_folder(std::move(options.downloads_folder)),
      upload(options.upload) {}

}  // namespace zelk::transfer
