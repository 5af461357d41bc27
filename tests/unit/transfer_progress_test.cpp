// Progress reports with a hand-driven clock: throttling, forced reports and the payload numbers.
#include "transfer/progress.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/events.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using zelk::transfer::progress_reporter;

// Checks when progress events are emitted and what numbers they carry, without real waiting. The
// fixture's sink parses each payload the hub delivers and appends it to a list, while reporters
// read their time from a fixture member that the tests advance by hand. A test therefore moves the
// clock, calls the reporter, then inspects the newest event or the event count. Batch progress
// goes through the same hub and sink but uses no reporter and no clock.
struct emitted {
  std::string name;
  json::object payload;
};

// Captures every event and drives a fake monotonic clock.
class ProgressTest : public testing::Test {
 protected:
  // Runs before each test, and one test calls it again to put this sink back after replacing it.
  // Parsing here means a payload that is not a valid JSON object throws instead of being recorded.
  void SetUp() override {
    hub.set_sink([this](std::string_view name, const std::string& payload) {
      events.push_back({std::string(name), json::parse(payload).as_object()});
    });
  }

  // The lambda reads the member at each call, so advancing it also affects reporters that already
  // exist.
  zelk::transfer::progress_clock clock() {
    return [this] { return now; };
  }
  // The throttle counts from this call, so the clock's value here matters to the first unforced
  // report.
  progress_reporter make(std::uint64_t total) {
    return progress_reporter(hub, zelk::transfer::transfer_progress_event, total, clock());
  }

  // Needs at least one recorded event. The reference points into the vector, so fetch it again
  // after another emission.
  const json::object& last() { return events.back().payload; }

  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::vector<emitted> events;
  // Declared after the clock and the list that its callbacks use, so it is destroyed before them.
  zelk::runtime::event_hub hub;
};

// Accepts integer and floating JSON numbers alike; a missing key or a non-number throws and fails
// the test.
double num(const json::object& o, const char* key) { return o.at(key).to_number<double>(); }

// Byte and file counts must be JSON integers, never floats.
std::uint64_t integer(const json::object& o, const char* key) {
  const json::value& v = o.at(key);
  // The kind is checked first because the conversion below would also accept a float with a whole
  // value, such as 30.0. The parser picks int64 or uint64 by magnitude, so both count as integers.
  EXPECT_TRUE(v.is_int64() || v.is_uint64()) << key << " is not an integer";
  return v.to_number<std::uint64_t>();
}

TEST_F(ProgressTest, UnforcedReportsAreThrottledFromConstructionAndLastEmission) {
  progress_reporter r = make(1000);
  now += 100ms;
  r.report(10, false);
  EXPECT_TRUE(events.empty()) << "100 ms after construction";
  now += 149ms;
  r.report(20, false);
  EXPECT_TRUE(events.empty()) << "249 ms after construction";
  // 100 + 149 + 1 = 250 ms: the interval is inclusive, so a report at exactly 250 ms goes out.
  now += 1ms;
  r.report(30, false);
  ASSERT_EQ(events.size(), 1u) << "250 ms after construction";
  EXPECT_EQ(integer(last(), "transferred"), 30u);

  // Skipped reports leave the last emission where it was.
  now += 100ms;
  r.report(40, false);
  now += 100ms;
  r.report(50, false);
  EXPECT_EQ(events.size(), 1u);
  // 100 + 100 + 50 = 250 ms since the last emission. Had the skipped reports restarted the
  // throttle, only 50 ms would have passed and this one would be held back.
  now += 50ms;
  r.report(60, false);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(integer(last(), "transferred"), 60u);
}

TEST_F(ProgressTest, ForcedReportsAndStageChangesAlwaysGoThrough) {
  progress_reporter r = make(1000);
  r.set_stage("uploading");
  r.report(500, true);
  r.report(1000, true);
  r.set_stage("awaiting_confirmation");
  // Two stage changes and two forced reports, all at the same instant, give four events.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(integer(events[2].payload, "transferred"), 1000u);
  EXPECT_EQ(events[3].payload.at("stage").as_string(), "awaiting_confirmation");
  // A forced report restarts the throttle too.
  now += 200ms;
  r.report(1000, false);
  EXPECT_EQ(events.size(), 4u);
}

TEST_F(ProgressTest, PayloadKeysInOrderUnderTheReportersEvent) {
  progress_reporter r(hub, zelk::transfer::download_progress_event, 10, clock());
  r.report(5, true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "zelk-download-progress");
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so the parsed keys show the order in the
  // payload text.
  for (const auto& kv : last()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "transferred", "total", "percentage", "speed", "eta", "elapsed"}));
  EXPECT_EQ(last().at("stage").as_string(), "") << "no stage set yet";
  EXPECT_EQ(integer(last(), "transferred"), 5u);
  EXPECT_EQ(integer(last(), "total"), 10u);
  EXPECT_TRUE(last().at("eta").is_null());

  progress_reporter sender(hub, zelk::transfer::transfer_progress_event, 1, clock());
  sender.report(0, true);
  EXPECT_EQ(events.back().name, "zelk-transfer-progress");
}

TEST_F(ProgressTest, MeanSpeedAndEtaSinceTheStageBegan) {
  progress_reporter r = make(1000);
  now += 5s;  // time before the stage does not count
  r.set_stage("uploading");
  EXPECT_EQ(integer(last(), "transferred"), 0u);
  EXPECT_EQ(num(last(), "percentage"), 0.0);
  EXPECT_EQ(num(last(), "speed"), 0.0);
  EXPECT_TRUE(last().at("eta").is_null());
  EXPECT_EQ(num(last(), "elapsed"), 0.0);

  // 500 bytes in 2 s is 250 per second, and the 500 left take 2 s more. The 5 s before the stage
  // would have lowered the speed to 500 / 7.
  now += 2s;
  r.report(500, false);
  EXPECT_EQ(num(last(), "percentage"), 50.0);
  EXPECT_EQ(num(last(), "speed"), 250.0);
  EXPECT_EQ(num(last(), "eta"), 2.0);
  EXPECT_EQ(num(last(), "elapsed"), 2.0);

  now += 1500ms;
  r.report(2000, false);  // more than the total is reported as the total
  EXPECT_EQ(integer(last(), "transferred"), 1000u);
  EXPECT_EQ(num(last(), "percentage"), 100.0);
  // 1000 / 3.5 has no exact binary form, hence the tolerant comparison; the other expected values
  // are exact.
  EXPECT_DOUBLE_EQ(num(last(), "speed"), 1000 / 3.5);
  EXPECT_EQ(num(last(), "eta"), 0.0);
  EXPECT_EQ(num(last(), "elapsed"), 3.5);
}

TEST_F(ProgressTest, SpeedOnlyInMeasuredStagesComparedExactly) {
  struct stage_case {
    const char* stage;
    bool measured;
  };
  // Near misses in case, length and trailing space must count as unmeasured. In measured stages
  // 100 bytes in 1 s leaves 900 at 100 per second, so the eta is 9.
  const stage_case cases[] = {{"hashing", true},   {"uploading", true}, {"downloading", true},
                              {"Uploading", false}, {"upload", false},   {"uploading ", false},
                              {"approval", false},  {"preparing", false}};
  for (const auto& c : cases) {
    progress_reporter r = make(1000);
    r.set_stage(c.stage);
    now += 1s;
    r.report(100, true);
    if (c.measured) {
      EXPECT_EQ(num(last(), "speed"), 100.0) << c.stage;
      EXPECT_EQ(num(last(), "eta"), 9.0) << c.stage;
    } else {
      EXPECT_EQ(num(last(), "speed"), 0.0) << c.stage;
      EXPECT_TRUE(last().at("eta").is_null()) << c.stage;
    }
  }
}

TEST_F(ProgressTest, StageChangeReportsWholeSizeOnlyAfterTheData) {
  struct stage_case {
    const char* stage;
    std::uint64_t transferred;
  };
  const stage_case cases[] = {{"awaiting_confirmation", 1000}, {"verifying", 1000}, {"saving", 1000},
                              {"completed", 1000},             {"Completed", 0},    {"hashing", 0},
                              {"approval", 0},                 {"initializing", 0}, {"downloading", 0}};
  for (const auto& c : cases) {
    progress_reporter r = make(1000);
    // Time passes before the stage starts, so a speed taken from construction would be nonzero for
    // stages such as awaiting_confirmation.
    now += 3s;
    r.set_stage(c.stage);
    EXPECT_EQ(last().at("stage").as_string(), c.stage);
    EXPECT_EQ(integer(last(), "transferred"), c.transferred) << c.stage;
    EXPECT_EQ(num(last(), "percentage"), c.transferred == 1000 ? 100.0 : 0.0) << c.stage;
    EXPECT_EQ(num(last(), "speed"), 0.0) << c.stage;
    EXPECT_TRUE(last().at("eta").is_null()) << c.stage;
  }
}

TEST_F(ProgressTest, EmptyTransferNeverDividesByZero) {
  progress_reporter r = make(0);
  for (const char* stage : {"hashing", "uploading", "saving"}) {
    r.set_stage(stage);
    now += 1s;
    // The 7 is limited to the total of 0, which leaves no bytes to derive a speed or eta from.
    r.report(7, true);
    EXPECT_EQ(integer(last(), "transferred"), 0u) << stage;
    EXPECT_EQ(num(last(), "percentage"), 0.0) << stage;
    EXPECT_EQ(num(last(), "speed"), 0.0) << stage;
    EXPECT_TRUE(last().at("eta").is_null()) << stage;
  }
  // With a total of 0 the percentage cannot come from a division; completed gives 100 where the
  // stages above give 0.
  r.set_stage("completed");
  EXPECT_EQ(num(last(), "percentage"), 100.0);
}

TEST_F(ProgressTest, StageTextIsCarriedThroughAsValidJson) {
  progress_reporter r = make(1);
  // Quote, backslash and control byte all need escaping in JSON; the sink's parse must give back
  // the same bytes.
  const std::string odd = "quote\" back\\slash \x01 \xc3\xa9";
  r.set_stage(odd);
  EXPECT_EQ(last().at("stage").as_string(), odd);
}

TEST_F(ProgressTest, RefusedEmissionIsDroppedAndStillRestartsTheThrottle) {
  hub.set_sink([](std::string_view, const std::string&) { throw std::runtime_error("no window"); });
  progress_reporter r = make(100);
  now += 300ms;
  EXPECT_NO_THROW(r.report(1, false));
  SetUp();
  // 400 ms after construction but only 100 ms after the refused report, so silence here shows that
  // the refusal restarted the throttle.
  now += 100ms;
  r.report(2, false);
  EXPECT_TRUE(events.empty()) << "the refused report counted as an emission";
  now += 150ms;
  r.report(3, false);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(ProgressTest, BatchProgressPayload) {
  // Unlike the reporter, which limits the byte count to the total, this keeps 1500 of 1000 and
  // limits only the percentage.
  zelk::transfer::emit_batch_progress(hub, "uploading", "dir/\"x\".txt", 2, 5, 1500, 1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "zelk-batch-progress");
  std::vector<std::string> keys;
  for (const auto& kv : last()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "filename", "completed_files", "total_files", "transferred",
                                            "total_size", "percentage"}));
  EXPECT_EQ(last().at("filename").as_string(), "dir/\"x\".txt");
  EXPECT_EQ(integer(last(), "completed_files"), 2u);
  EXPECT_EQ(integer(last(), "total_files"), 5u);
  EXPECT_EQ(integer(last(), "transferred"), 1500u) << "carried unchanged";
  EXPECT_EQ(num(last(), "percentage"), 100.0) << "limited to 100";

  zelk::transfer::emit_batch_progress(hub, "uploading", "", 0, 4, 250, 1000);
  EXPECT_EQ(num(last(), "percentage"), 25.0);
  // With a zero total the stage decides: completed gives 100, hashing 0.
  zelk::transfer::emit_batch_progress(hub, "completed", "", 0, 0, 0, 0);
  EXPECT_EQ(num(last(), "percentage"), 100.0);
  zelk::transfer::emit_batch_progress(hub, "hashing", "", 0, 0, 0, 0);
  EXPECT_EQ(num(last(), "percentage"), 0.0);
}

}  // namespace
