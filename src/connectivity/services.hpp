// The connectivity stores of one run, built once at start and handed to the routes and the commands.
#pragma once

#include <string>

#include "connectivity/discovery.hpp"
#include "connectivity/identity.hpp"
#include "connectivity/network.hpp"
#include "connectivity/pairing_routes.hpp"
#include "connectivity/peers.hpp"
#include "connectivity/sessions.hpp"

namespace zelk::connectivity {

// Members are built in order: the pairing server and the peers refer to those above them.
class services {
 public:
  explicit services(identity_source identity = load_desktop_identity);
  services(const services&) = delete;
  services& operator=(const services&) = delete;

  // The run's six-digit code, drawn when the services are built and never changed.
  const std::string& pairing_code() const { return code_; }
  // This desktop's certificate fingerprint, or the identity's error.
  result<std::string> fingerprint();

 private:
  const std::string code_;

 public:
  identity_source identity;
  // One guard for the whole desktop: the failures of all clients and routes count together.
  pairing_guard guard;
  session_registry sessions;
  pairing_server pairing;
  discovery_service discovery;
  peer_storage peers;
  network_service network;
};

}  // namespace zelk::connectivity
