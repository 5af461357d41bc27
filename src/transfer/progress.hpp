// Progress events of a running send or download, throttled so a window gets about four a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <optional>

#include "json/record.hpp"
#include "runtime/events.hpp"

namespace zelk::transfer {

inline constexpr std::string_view transfer_progress_event = "zelk-transfer-progress";
inline constexpr std::string_view download_progress_event = "zelk-download-progress";
inline constexpr std::string_view batch_progress_event = "zelk-batch-progress";

// The payload of a transfer or download progress event.
struct transfer_progress {
  std::string stage;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  double percentage = 0;
  double speed = 0;  // bytes per second, 0 outside the stages that move data
  std::optional<double> eta;  // seconds; null until a speed is known
  double elapsed = 0;  // seconds in this stage
  static constexpr std::string_view record_name = "TransferProgress";
  static constexpr auto fields = std::make_tuple(
      json::field("stage", &transfer_progress::stage), json::field("transferred", &transfer_progress::transferred),
      json::field("total", &transfer_progress::total), json::field("percentage", &transfer_progress::percentage),
      json::field("speed", &transfer_progress::speed), json::field("eta", &transfer_progress::eta),
      json::field("elapsed", &transfer_progress::elapsed));
};

// The payload of a batch progress event.
struct batch_progress {
  std::string stage;
  std::string filename;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t transferred = 0;
  std::uint64_t total_size = 0;
  double percentage = 0;
  static constexpr std::string_view record_name = "BatchProgress";
  static constexpr auto fields = std::make_tuple(
      json::field("stage", &batch_progress::stage), json::field("filename", &batch_progress::filename),
      json::field("completed_files", &batch_progress::completed_files),
      json::field("total_files", &batch_progress::total_files),
      json::field("transferred", &batch_progress::transferred),
      json::field("total_size", &batch_progress::total_size), json::field("percentage", &batch_progress::percentage));
};

// Unforced reports closer together than this are dropped.
inline constexpr std::chrono::milliseconds progress_throttle{250};

using progress_clock = std::function<std::chrono::steady_clock::time_point()>;

// One per transfer, used by one task at a time (no lock of its own). Emits transfer_progress records.
class progress_reporter {
 public:
  // Starts with an empty stage; the stage clock and the throttle both start now. Emits nothing.
  // The hub must outlive the reporter.
  progress_reporter(const runtime::event_hub& events, std::string_view event, std::uint64_t total,
                    progress_clock clock = std::chrono::steady_clock::now);

  // Enters a stage, restarts the stage clock and always emits: with transferred = total for the
  // stages that follow the data ("awaiting_confirmation", "verifying", "saving", "completed"),
  // with 0 for every other stage.
  void set_stage(std::string_view stage);

  // Emits one report of the bytes done, unless not forced and within the throttle of the last one.
  void report(std::uint64_t transferred, bool forced);

  const std::string& stage() const { return stage_; }
  std::uint64_t total() const { return total_; }
  const std::string& event() const { return event_; }

 private:
  const runtime::event_hub* events_;
  std::string event_;
  std::string stage_;
  std::uint64_t total_;
  progress_clock clock_;
  std::chrono::steady_clock::time_point stage_started_;
  std::chrono::steady_clock::time_point last_emit_;
};

// Emits one batch_progress record at once. No state, no throttle: the batch sender paces it.
void emit_batch_progress(const runtime::event_hub& events, std::string_view stage, std::string_view filename,
                         std::uint64_t completed_files, std::uint64_t total_files, std::uint64_t transferred,
                         std::uint64_t total_size);

}  // namespace zelk::transfer
