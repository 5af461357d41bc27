// Progress events of a running send or download, throttled so a window gets about four a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/events.hpp"

namespace zelk::transfer {

inline constexpr std::string_view transfer_progress_event = "zelk-transfer-progress";
inline constexpr std::string_view download_progress_event = "zelk-download-progress";
inline constexpr std::string_view batch_progress_event = "zelk-batch-progress";

// Unforced reports closer together than this are dropped.
inline constexpr std::chrono::milliseconds progress_throttle{250};

using progress_clock = std::function<std::chrono::steady_clock::time_point()>;

// One per transfer, used by one task at a time (no lock of its own). Emits TransferProgress
// objects: {"stage","transferred","total","percentage","speed","eta","elapsed"}.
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

// Emits one BatchProgress object at once: {"stage","filename","completed_files","total_files",
// "transferred","total_size","percentage"}. No state, no throttle: the batch sender paces it.
void emit_batch_progress(const runtime::event_hub& events, std::string_view stage, std::string_view filename,
                         std::uint64_t completed_files, std::uint64_t total_files, std::uint64_t transferred,
                         std::uint64_t total_size);

}  // namespace zelk::transfer
