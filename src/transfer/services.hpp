// The transfer stores of one run, built once at start over the connectivity stores they read.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "connectivity/services.hpp"
#include "runtime/events.hpp"
#include "transfer/approvals.hpp"
#include "transfer/resume.hpp"
#include "transfer/upload_receive.hpp"

namespace zelk::transfer {

// What tests set differently from a run.
struct service_options {
  std::size_t transfer_capacity = max_transfers;
  connectivity::monotonic_clock clock = std::chrono::steady_clock::now;
  std::filesystem::path downloads_folder;  // empty: the user's Downloads folder
  upload_options upload;
};

class services {
 public:
  explicit services(connectivity::services& connectivity, service_options options = {});
  services(const services&) = delete;
  services& operator=(const services&) = delete;

  connectivity::session_registry& sessions;
  connectivity::peer_storage& peers;
  runtime::event_hub events;
  approval_registry approvals;
  transfer_registry transfers;
  const std::filesystem::path downloads_folder;
  const upload_options upload;
};

}  // namespace zelk::transfer
