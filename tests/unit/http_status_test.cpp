// The one map from an error's kind to the status that answers it and back, the refusal built from an error, and
// what a status read from an answer means.
#include "http/status.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "http/client.hpp"
#include "http/server.hpp"

namespace zelk::http {
namespace {

// Pins the conversions between error_kind and HTTP status by comparing them with tables written
// out by hand. The first tests go from kind to status and to the response built from it, the next
// goes back from status to kind, and the last two read bare status numbers and status lines. The
// loops over every_error_kind depend on that list being complete and free of repeats, which the
// KindOfStatus test checks before it uses it. A new kind needs a row of its own here as well as a
// status no other kind has.
TEST(StatusOf, EveryKindHasItsOwnErrorStatus) {
  struct row {
    error_kind kind;
    unsigned expected;
  };
  const row rows[] = {
      {error_kind::failed, 500},          {error_kind::invalid, 400},       {error_kind::unauthorized, 401},
      {error_kind::forbidden, 403},       {error_kind::not_found, 404},     {error_kind::timed_out, 408},
      {error_kind::conflict, 409},        {error_kind::gone, 410},          {error_kind::too_large, 413},
      {error_kind::unprocessable, 422},   {error_kind::unsupported_media, 415}, {error_kind::too_many, 429},
      {error_kind::unavailable, 503},     {error_kind::not_implemented, 501},
      {error_kind::precondition_failed, 412}, {error_kind::range_not_satisfiable, 416},
  };
  std::set<unsigned> seen;
  for (const auto& r : rows) {
    EXPECT_EQ(status_of(r.kind), r.expected) << static_cast<int>(r.kind);
    EXPECT_TRUE(is_refusal_status(status_of(r.kind)));
    seen.insert(status_of(r.kind));
  }
  // A set drops repeats, so its size matches the 16 rows only while no two kinds share a status.
  // If conflict also answered 412, the set would hold 15.
  EXPECT_EQ(seen.size(), std::size(rows));
}

// The status comes from the kind alone: a text that reads like another refusal changes nothing.
TEST(StatusOf, RefusalFromAnErrorKeepsItsTextAndTakesItsKindsStatus) {
  response limited = refuse(fail(error_kind::too_many, "Too many pairing attempts"));
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, "Too many pairing attempts");
  EXPECT_EQ(limited.content_type, "text/plain; charset=utf-8");
  // The text begins like the rate-limit message above, yet the kind is invalid, so the answer has
  // to be 400 and not 429.
  response invalid = refuse(fail(error_kind::invalid, "Too many digits"));
  EXPECT_EQ(invalid.status, 400u);
  // An error made without a kind answers 500, the same status as error_kind::failed.
  response plain = refuse(fail("No space left on device"));
  EXPECT_EQ(plain.status, 500u);
  EXPECT_EQ(response(fail(error_kind::forbidden, "Access denied")).status, 403u);
}

// A route names a kind, never a status: the refusal by kind, and the bodiless one, answer the kind's status.
TEST(StatusOf, RefusalByKindAnswersTheKindsStatus) {
  response stale = refuse(error_kind::precondition_failed, "Source file changed");
  EXPECT_EQ(stale.status, 412u);
  EXPECT_EQ(stale.body, "Source file changed");
  EXPECT_EQ(stale.content_type, "text/plain; charset=utf-8");
  // The bare form leaves the content type empty along with the body, so no type is announced for a
  // body that isn't there.
  response bare = bare_refusal(error_kind::range_not_satisfiable);
  EXPECT_EQ(bare.status, 416u);
  EXPECT_TRUE(bare.body.empty());
  EXPECT_TRUE(bare.content_type.empty());
}

TEST(KindOfStatus, IsTheInverseOfStatusOfForEveryKind) {
  std::set<error_kind> kinds(std::begin(every_error_kind), std::end(every_error_kind));
  EXPECT_EQ(kinds.size(), std::size(every_error_kind));
  // The set is sorted, so rbegin is the highest kind. With distinct values counted from zero,
  // highest plus one equals the count only if there is no gap: 16 kinds end at 15, and dropping
  // one from the middle would leave 15 entries against 16.
  EXPECT_EQ(static_cast<int>(*kinds.rbegin()) + 1, static_cast<int>(kinds.size()))
      << "each kind from the first to the last, once";
  for (error_kind kind : every_error_kind) {
    EXPECT_EQ(kind_of_status(status_of(kind)), kind) << static_cast<int>(kind);
  }
}

// Each status an answer may carry, as the clients and the server's own logging read it.
TEST(StatusWords, WhatEachStatusMeans) {
  struct row {
    unsigned status;
    // In the rows, success covers 200 to 299, ok is 200 alone, empty_success is 204 alone, and
    // refusal covers 400 to 599. The rows for 299, 599 and 600 hold the edges of those ranges.
    bool success, ok, empty_success, refusal;
    // Empty where no kind maps to the status. 405, 502 and 599 are still refusals, so a caller
    // can't take a missing kind as a sign of success.
    std::optional<error_kind> kind;
  };
  const row rows[] = {
      {101, false, false, false, false, std::nullopt},
      {200, true, true, false, false, std::nullopt},
      {201, true, false, false, false, std::nullopt},
      {204, true, false, true, false, std::nullopt},
      {206, true, false, false, false, std::nullopt},
      {299, true, false, false, false, std::nullopt},
      {304, false, false, false, false, std::nullopt},
      {400, false, false, false, true, error_kind::invalid},
      {401, false, false, false, true, error_kind::unauthorized},
      {403, false, false, false, true, error_kind::forbidden},
      {404, false, false, false, true, error_kind::not_found},
      {405, false, false, false, true, std::nullopt},
      {408, false, false, false, true, error_kind::timed_out},
      {409, false, false, false, true, error_kind::conflict},
      {410, false, false, false, true, error_kind::gone},
      {412, false, false, false, true, error_kind::precondition_failed},
      {413, false, false, false, true, error_kind::too_large},
      {415, false, false, false, true, error_kind::unsupported_media},
      {416, false, false, false, true, error_kind::range_not_satisfiable},
      {422, false, false, false, true, error_kind::unprocessable},
      {429, false, false, false, true, error_kind::too_many},
      {500, false, false, false, true, error_kind::failed},
      {501, false, false, false, true, error_kind::not_implemented},
      {502, false, false, false, true, std::nullopt},
      {503, false, false, false, true, error_kind::unavailable},
      {599, false, false, false, true, std::nullopt},
      {600, false, false, false, false, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    EXPECT_EQ(is_success_status(r.status), r.success);
    EXPECT_EQ(is_ok_status(r.status), r.ok);
    EXPECT_EQ(is_empty_success_status(r.status), r.empty_success);
    EXPECT_EQ(is_refusal_status(r.status), r.refusal);
    EXPECT_EQ(kind_of_status(r.status), r.kind);
  }
}

// The lines the window's page scheme answers with carry the same phrases as the clients' status texts.
TEST(StatusLine, CodeAndStandardPhrase) {
  EXPECT_EQ(ok_status_line().code, 200u);
  EXPECT_EQ(ok_status_line().reason, "OK");
  EXPECT_EQ(status_line_of(error_kind::not_found).code, 404u);
  EXPECT_EQ(status_line_of(error_kind::not_found).reason, "Not Found");
  for (error_kind kind : every_error_kind) {
    auto line = status_line_of(kind);
    EXPECT_EQ(line.code, status_of(kind));
    EXPECT_FALSE(line.reason.empty()) << line.code;
    // The text is the code, one space and the phrase, so not_found gives "404 Not Found".
    EXPECT_EQ(status_text(line.code), std::to_string(line.code) + " " + std::string(line.reason));
  }
}

}  // namespace
}  // namespace zelk::http
