// Wiring of the connectivity stores to each other.
#include "connectivity/services.hpp"

#include <chrono>

namespace zelk::connectivity {

// Draws the pairing code first, then builds the stores around it; the lambdas capture this, so the
// object must stay at its address, which the deleted copying ensures.
services::services(identity_source identity_of_run)
    : code_(draw_pairing_code()),
      identity(std::move(identity_of_run)),
      guard(std::chrono::steady_clock::now, [this] { return pairing_code(); }),
      pairing(pairing_sources{std::chrono::steady_clock::now, [this] { return pairing_code(); },
                              [this] { return fingerprint(); }},
              sessions),
      peers(peer_sources{[this] { return discovery.list(); }, pair_with_peer}),
      network(discovery, identity) {}

// Asks the identity source on every call, so its error is passed on and not remembered.
result<std::string> services::fingerprint() {
  auto id = identity();
  if (!id) return id.take_error();
  return id->get().fingerprint;
}

}  // namespace zelk::connectivity
