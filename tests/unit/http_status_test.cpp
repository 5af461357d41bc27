// The one map from an error's kind to the status that answers it, and the refusal built from an error.
#include "http/status.hpp"

#include <gtest/gtest.h>

#include <set>

#include "http/server.hpp"

namespace zelk::http {
namespace {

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
    EXPECT_TRUE(status::is_error(status_of(r.kind)));
    seen.insert(status_of(r.kind));
  }
  EXPECT_EQ(seen.size(), std::size(rows));
}

// The status comes from the kind alone: a text that reads like another refusal changes nothing.
TEST(StatusOf, RefusalFromAnErrorKeepsItsTextAndTakesItsKindsStatus) {
  response limited = refuse(fail(error_kind::too_many, "Too many pairing attempts"));
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, "Too many pairing attempts");
  EXPECT_EQ(limited.content_type, "text/plain; charset=utf-8");
  response invalid = refuse(fail(error_kind::invalid, "Too many digits"));
  EXPECT_EQ(invalid.status, 400u);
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
  response bare = bare_refusal(error_kind::range_not_satisfiable);
  EXPECT_EQ(bare.status, 416u);
  EXPECT_TRUE(bare.body.empty());
  EXPECT_TRUE(bare.content_type.empty());
}

}  // namespace
}  // namespace zelk::http
