// The pairing code and its lockout under a hand-driven clock, and the session-token registry.
#include "connectivity/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "connectivity/services.hpp"

namespace zelk::connectivity {
namespace {

using namespace std::chrono_literals;
using instant = std::chrono::steady_clock::time_point;

constexpr std::string_view test_code = "482916";

class guard_test : public ::testing::Test {
 protected:
  // Time stands still until a test assigns this field, so a whole lockout is played through
  // without sleeping.
  instant now = instant{} + 1000s;
  int code_reads = 0;
  // Both callbacks reach the fixture through this, and now and code_reads are declared above the
  // guard so that they are initialised before it. The counter shows whether a check got as far as
  // fetching the code.
  pairing_guard guard{[this] { return now; }, [this] {
                        ++code_reads;
                        return std::string(test_code);
                      }};

  // ASSERT_FALSE returns from this helper only; the calling test records the failure and runs on.
  void fail_once() { ASSERT_FALSE(guard.check("000000")); }
};

TEST(pairing_code_test, six_digits_in_range_and_stable) {
  services run;
  const std::string& first = run.pairing_code();
  ASSERT_EQ(first.size(), pairing_code_length);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }));
  // The size assertion above stops the test on a wrong length, so stoul gets six characters here.
  unsigned value = std::stoul(first);
  EXPECT_GE(value, pairing_code_min);
  EXPECT_LE(value, pairing_code_max);
  EXPECT_EQ(run.pairing_code(), first);
  // Comparing addresses shows that the code is stored once and handed out by reference, not made
  // afresh with equal digits.
  EXPECT_EQ(&run.pairing_code(), &first);
  EXPECT_TRUE(run.guard.check(first));
}

TEST(pairing_guard_table_test, every_refused_candidate_is_recorded) {
  // The rows cover a wrong length, stray spaces, one wrong digit at either end, a letter, an
  // embedded NUL and a multi-byte character. The explicit length 6 keeps the NUL in the string.
  // The last literal is split because a hex escape takes in every hex digit that follows it, so
  // "82916" would otherwise become part of the escape.
  const std::vector<std::string> refused = {"48291", "4829160", "", " 482916", "482916 ", "482917",
                                            "582916", "48291x", std::string("48291\0", 6), "\xef\xbc\x94" "82916"};
  for (const auto& candidate : refused) {
    // Each candidate gets a new guard, so the count must be exactly 1 and the lockout cannot be
    // what refuses the later rows.
    instant now = instant{} + 1000s;
    pairing_guard guard([&] { return now; }, [] { return std::string(test_code); });
    EXPECT_FALSE(guard.check(candidate)) << "candidate '" << candidate << "'";
    EXPECT_EQ(guard.recent_failures(), 1u) << "candidate '" << candidate << "'";
  }
}

TEST_F(guard_test, success_between_failures_keeps_them) {
  fail_once();
  fail_once();
  EXPECT_TRUE(guard.check(test_code));
  // A success does not wipe earlier failures; otherwise correct checks in between would keep
  // resetting the limit on guesses.
  EXPECT_EQ(guard.recent_failures(), 2u);
}

TEST_F(guard_test, five_failures_lock_out_the_right_code_without_recording) {
  instant first = now;
  for (std::size_t i = 0; i < pairing_lockout_failures; ++i) {
    fail_once();
    now += 10s;  // failures at first, +10 s, ..., +40 s
  }
  int reads_before = code_reads;
  // At 59.999 s after the first failure all five still count, so even the right code is refused.
  now = first + pairing_failure_window - 1ms;
  EXPECT_FALSE(guard.check(test_code));
  EXPECT_FALSE(guard.check("000000"));
  EXPECT_EQ(code_reads, reads_before) << "nothing may be compared during the lockout";
  // Refusals during the lockout add nothing to the count, so repeated tries cannot prolong it.
  EXPECT_EQ(guard.recent_failures(), pairing_lockout_failures);

  // At exactly 60 s the oldest failure stops counting: one comparison, and it fails.
  now = first + pairing_failure_window;
  // Four failures remain, at +10, +20, +30 and +40 s, so this check is compared. Its own failure
  // at +60 s brings the count back to five.
  EXPECT_FALSE(guard.check("111111"));
  EXPECT_EQ(guard.recent_failures(), pairing_lockout_failures);
  // Locked again until the second of the first five failures is 60 s old.
  now = first + 10s + pairing_failure_window - 1ms;
  EXPECT_FALSE(guard.check(test_code));
  now = first + 10s + pairing_failure_window;
  // At +70 s the failure from +10 s drops out, which leaves +20, +30, +40 and +60 s: four, one
  // under the limit.
  EXPECT_TRUE(guard.check(test_code));
}

TEST_F(guard_test, the_right_code_passes_again_once_the_oldest_failure_ages_out) {
  instant first = now;
  for (std::size_t i = 0; i < pairing_lockout_failures; ++i) fail_once();
  now = first + pairing_failure_window;
  EXPECT_EQ(guard.recent_failures(), 0u);  // all five were made at the same instant
  EXPECT_TRUE(guard.check(test_code));
}

TEST_F(guard_test, the_code_is_read_only_when_compared) {
  // Building the guard must not fetch the code; the first read belongs to the first comparison.
  EXPECT_EQ(code_reads, 0);
  EXPECT_TRUE(guard.check(test_code));
  EXPECT_EQ(code_reads, 1);
}

TEST(session_token_test, shape_is_two_simple_v4_uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = new_session_token();
    ASSERT_EQ(token.size(), session_token_length);
    EXPECT_TRUE(std::all_of(token.begin(), token.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << token;
    // A token is two 32-digit halves without hyphens. The version digit is at index 12 of a half,
    // so the second one is at 32 + 12 = 44; the variant digits are at 16 and 32 + 16 = 48
    // likewise.
    EXPECT_EQ(token[12], '4') << token;
    EXPECT_EQ(token[44], '4') << token;
    // The variant digit of each half is 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos) << token;
    EXPECT_NE(std::string("89ab").find(token[48]), std::string::npos) << token;
    seen.insert(token);
  }
  // A repeated token would collapse in the set and leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(session_registry_test, lookup_is_byte_for_byte_and_remove_forgets) {
  session_registry registry;
  auto browser = registry.issue(session_kind::browser);
  auto desktop = registry.issue(session_kind::desktop);
  ASSERT_TRUE(browser && desktop);
  EXPECT_EQ(registry.lookup(*browser), session_kind::browser);
  EXPECT_EQ(registry.lookup(*desktop), session_kind::desktop);

  std::string upper = *browser;
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  ASSERT_NE(upper, *browser);  // a token of digits only is practically impossible
  EXPECT_EQ(registry.lookup(upper), session_kind::unknown);
  // One character short of the full token: a matching prefix must not be enough.
  EXPECT_EQ(registry.lookup(browser->substr(0, 63)), session_kind::unknown);
  EXPECT_EQ(registry.lookup(""), session_kind::unknown);

  EXPECT_TRUE(registry.remove(*browser));
  EXPECT_EQ(registry.lookup(*browser), session_kind::unknown);
  // The second removal reports false, so a caller can tell a forgotten token from one that was
  // just dropped.
  EXPECT_FALSE(registry.remove(*browser));
  EXPECT_EQ(registry.lookup(*desktop), session_kind::desktop);
}

TEST(session_registry_test, full_at_capacity_until_one_is_removed) {
  session_registry registry;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < max_session_tokens; ++i) {
    // The kinds alternate to show that they share one capacity; both are refused once it is used
    // up.
    auto t = registry.issue(i % 2 ? session_kind::desktop : session_kind::browser);
    ASSERT_TRUE(t) << "token " << i;
    tokens.push_back(*t);
  }
  EXPECT_FALSE(registry.issue(session_kind::browser));
  EXPECT_FALSE(registry.issue(session_kind::desktop));
  EXPECT_EQ(registry.size(), max_session_tokens);

  // Token 7 has an odd index and so is a desktop one. Removing it frees exactly one place, which
  // the next issue takes, and the registry is full again.
  ASSERT_TRUE(registry.remove(tokens[7]));
  auto again = registry.issue(session_kind::desktop);
  ASSERT_TRUE(again);
  EXPECT_EQ(registry.lookup(*again), session_kind::desktop);
  EXPECT_FALSE(registry.issue(session_kind::browser));
}

// Two runs' stores never see each other's tokens or failures.
TEST(session_registry_test, each_services_object_has_its_own_registry_and_guard) {
  services run, other;
  auto token = run.sessions.issue(session_kind::desktop);
  ASSERT_TRUE(token);
  EXPECT_EQ(run.sessions.lookup(*token), session_kind::desktop);
  EXPECT_EQ(other.sessions.lookup(*token), session_kind::unknown);
  EXPECT_TRUE(run.sessions.remove(*token));
  EXPECT_EQ(run.sessions.lookup(*token), session_kind::unknown);

  // The run's code is random, so the wrong one is chosen to differ from it: "100000" unless that
  // is the code itself, then "100001".
  std::string wrong = run.pairing_code() == "100000" ? "100001" : "100000";
  EXPECT_FALSE(run.guard.check(wrong));
  EXPECT_EQ(run.guard.recent_failures(), 1u);
  EXPECT_EQ(other.guard.recent_failures(), 0u);
}

}  // namespace
}  // namespace zelk::connectivity
