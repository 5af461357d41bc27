// Builds the progress payloads and hands them to the window event sink.
#include "transfer/progress.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "runtime/events.hpp"

namespace zelk::transfer {

namespace {

constexpr double full_percentage = 100.0;
constexpr double nanoseconds_per_second = 1'000'000'000.0;
constexpr std::string_view completed_stage = "completed";

// Stages entered once every byte is through, so they report the whole size.
constexpr std::array<std::string_view, 4> after_data_stages = {"saving", "verifying", "completed",
                                                               "awaiting_confirmation"};
// Only these stages move data at a rate worth showing.
constexpr std::array<std::string_view, 3> measured_stages = {"hashing", "uploading", "downloading"};

// The array length is deduced, so the four-entry and the three-entry stage lists share this one
// lookup.
template <std::size_t n>
bool is_one_of(std::string_view stage, const std::array<std::string_view, n>& stages) {
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // Whole seconds and the remainder are converted separately and then added: 2.5 s becomes 2 +
  // 500000000 / 1e9.
  const auto span = to - from;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / nanoseconds_per_second;
}

double percentage_of(std::uint64_t done, std::uint64_t total, std::string_view stage) {
  // An empty transfer has no ratio to compute, and dividing would give NaN; it shows 0 until the
  // "completed" stage and 100 there.
  if (total == 0) return stage == completed_stage ? full_percentage : 0.0;
  return static_cast<double>(done) / static_cast<double>(total) * full_percentage;
}

// Progress is advisory: a window that refuses an event must never stop the transfer.
void emit_dropping_failures(const runtime::event_hub& events, std::string_view event, const std::string& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {
  }
}

}  // namespace

progress_reporter::progress_reporter(const runtime::event_hub& events, std::string_view event, std::uint64_t total,
                                     progress_clock clock)
    : events_(&events), event_(event), total_(total), clock_(std::move(clock)) {
  // Read through the member, since the parameter was moved from in the initialiser list. One
  // reading serves both times, so an unforced report within the first 250 ms is dropped.
  stage_started_ = clock_();
  last_emit_ = stage_started_;
}

void progress_reporter::set_stage(std::string_view stage) {
  // The name and the start time must be set before report runs, because it derives percentage,
  // speed and elapsed time from them.
  stage_.assign(stage);
  stage_started_ = clock_();
  report(is_one_of(stage_, after_data_stages) ? total_ : 0, true);
}

void progress_reporter::report(std::uint64_t transferred, bool forced) {
  const auto now = clock_();
  // A dropped report is not kept for later. After an emit at 0 ms, one at 200 ms vanishes and one
  // at 260 ms goes out with its own count, so a value that must be seen has to be forced.
  if (!forced && now - last_emit_ < progress_throttle) return;

  // Keeps the percentage within 100 and stops the unsigned total_ - transferred below from
  // wrapping around to a huge remainder.
  transferred = std::min(transferred, total_);
  const double elapsed = seconds_between(stage_started_, now);
  const double percentage = percentage_of(transferred, total_, stage_);
  // The average since the stage began, not the momentary rate: 30 MB of 100 MB after 3 s gives 10
  // MB/s and an eta of 7 s. The elapsed test avoids a division by zero when the clock has not
  // moved since set_stage.
  const double speed =
      is_one_of(stage_, measured_stages) && elapsed > 0 ? static_cast<double>(transferred) / elapsed : 0.0;
  std::optional<double> eta;
  if (speed > 0) eta = static_cast<double>(total_ - transferred) / speed;

  // Initialised by position, so the order here must follow the member order of transfer_progress.
  const transfer_progress payload{stage_, transferred, total_, percentage, speed, eta, elapsed};
  emit_dropping_failures(*events_, event_, json::write(payload));

  // Read again after the emit, so the throttle interval runs from the end of the delivery however
  // long that took. Forced reports move it too.
  last_emit_ = clock_();
}

void emit_batch_progress(const runtime::event_hub& events, std::string_view stage, std::string_view filename,
                         std::uint64_t completed_files, std::uint64_t total_files, std::uint64_t transferred,
                         std::uint64_t total_size) {
  // Only the percentage is capped; the byte count goes out as given, so 120 of 100 bytes reports
  // 120 with 100 percent.
  const double percentage = std::min(percentage_of(transferred, total_size, stage), full_percentage);
  const batch_progress payload{std::string(stage), std::string(filename), completed_files, total_files,
                               transferred, total_size, percentage};
  emit_dropping_failures(events, batch_progress_event, json::write(payload));
}

}  // namespace zelk::transfer
