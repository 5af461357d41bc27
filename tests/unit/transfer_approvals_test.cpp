// Approval store and routes with a hand-driven clock: lifetime, limits, purge, ownership and one-time use.
#include "transfer/approvals.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/services.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_request.hpp"
#include "transfer/services.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::uuid;
using zelk::connectivity::session_kind;
using namespace zelk::transfer;
using clock_point = std::chrono::steady_clock::time_point;

// Drives the approval store and its HTTP handlers through offer, answer, withdrawal, expiry and
// consumption, without sockets or real waiting. The fixture builds fake requests and runs each
// handler to its end, while the receiver's functions and consume_file_approval are called directly
// on the same registry. The services read the time from the fixture's `now`, so adding to it ages
// every stored entry at once. An approval starts with a desktop session's offer, is accepted or
// declined by the receiver, and ends when it is consumed, withdrawn, 120 seconds old or left
// without its session. The two digests are the same value in lower and upper case.
const std::string digest_lower(64, 'a');
const std::string digest_upper(64, 'A');

using zelk::test_support::fake_request;

// The serializer escapes whatever the name contains, so the body is valid JSON for any test name;
// malformed bodies are written by hand in the refusal table.
std::string offer_json(const std::string& name, std::uint64_t size, const std::string& sha) {
  boost::json::object o{{"name", name}, {"size", size}, {"sha256", sha}};
  return boost::json::serialize(o);
}

class ApprovalsTest : public testing::Test {
 protected:
  // Uses EXPECT because the fatal ASSERT macros only work in functions that return void.
  std::string issue(session_kind kind) {
    auto t = conn.sessions.issue(kind);
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  zelk::http::response offer(const std::string& token, const std::string& body,
                             std::string content_type = "application/json") {
    fake_request req;
    req.body = body;
    req.headers["content-type"] = content_type;
    // An empty token leaves the header out altogether, which is how tests send a request without a
    // session.
    if (!token.empty()) req.headers["x-zelk-token"] = token;
    // The handler gets a reference to the local request, so it has to be run to completion here,
    // before req goes out of scope.
    return zelk::runtime::block_on(handle_transfer_request(req, stores));
  }

  zelk::http::response offer_file(const std::string& token, const std::string& name = "a.txt",
                                  std::uint64_t size = 10, const std::string& sha = digest_lower) {
    return offer(token, offer_json(name, size, sha));
  }

  // Also serves as the check that an offer was accepted, which is why a caller may drop the
  // returned id.
  uuid offered_id(const zelk::http::response& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    auto parsed = uuid::parse(std::string(boost::json::parse(r.body).at("id").as_string()));
    EXPECT_TRUE(parsed.ok());
    return *parsed;
  }

  // Both id routes take the same token and query and differ only in method and handler. The query
  // is passed as raw text so that tests can send a missing, malformed or repeated id; status and
  // cancel build the well-formed one.
  zelk::http::response by_id(bool cancel, const std::string& token, const std::string& query) {
    fake_request req;
    req.method = cancel ? "POST" : "GET";
    req.query_text = query;
    if (!token.empty()) req.headers["x-zelk-token"] = token;
    return zelk::runtime::block_on(cancel ? handle_transfer_cancel(req, stores) : handle_transfer_status(req, stores));
  }
  zelk::http::response status(const std::string& token, const uuid& id) {
    return by_id(false, token, "id=" + id.hyphenated());
  }
  zelk::http::response cancel(const std::string& token, const uuid& id) {
    return by_id(true, token, "id=" + id.hyphenated());
  }

  // The order of these members matters, since they are constructed from top to bottom: stores is
  // built from conn, and reg refers into stores.
  clock_point now = std::chrono::steady_clock::now();
  zelk::connectivity::services conn;
  // The lambda captures the fixture and not the value, so the services see each change of `now` at
  // their next reading.
  services stores{conn, service_options{.clock = [this] { return now; }}};
  approval_registry& reg = stores.approvals;
};

TEST(ExpiresIn, CountsWholeSecondsDownFrom120) {
  const clock_point created = std::chrono::steady_clock::now();
  struct row {
    std::chrono::steady_clock::duration elapsed;
    std::uint64_t expected;
  };
  // The remaining time is cut to whole seconds: after 5.5 s there are 114.5 s left, reported as
  // 114, and a single nanosecond already turns 120 into 119. At 119.5 s the result is 0 although
  // half a second remains. Beyond the lifetime it stays 0 instead of wrapping round as an unsigned
  // number, and a clock reading before creation gives 120, not 121.
  const row rows[] = {
      {0ns, 120},   {1ns, 119},   {400ms, 119}, {1s, 119},   {5500ms, 114},
      {119s, 1},    {119500ms, 0}, {120s, 0},   {121s, 0},   {-1s, 120},  // a clock reading before creation
  };
  for (const auto& r : rows) {
    EXPECT_EQ(expires_in(created, created + r.elapsed), r.expected)
        << std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count() << " ms";
  }
}

TEST_F(ApprovalsTest, OfferRefusalsFollowTheCheckOrder) {
  auto desktop = issue(session_kind::desktop);
  auto browser = issue(session_kind::browser);
  struct row {
    std::string token;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text_prefix;
  };
  // Three ways to miss 64 hex digits: one too few, one too many, and the right length with a
  // letter outside the hex range.
  const std::string hex63(63, 'a');
  const std::string hex65(65, 'a');
  const std::string not_hex = std::string(63, 'a') + "g";
  // The first three rows carry no token and still get an error about the body, so the body is
  // examined before the session. Later rows hold a valid session and fail on the name, the size or
  // the digest. The size row is one byte over the limit; the limit itself is accepted in the next
  // test.
  const row rows[] = {
      {"", "{not json", "application/json", 400, "Failed to parse the request body as JSON"},
      {"", offer_json("a.txt", 1, digest_lower), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"", R"({"name":"a.txt","size":1})", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
      {"", offer_json("a.txt", 1, digest_lower), "application/json", 401, "Desktop session required"},
      {browser, offer_json("a.txt", 1, digest_lower), "application/json", 401, "Desktop session required"},
      {"0000", offer_json("a.txt", 1, digest_lower), "application/json", 401, "Desktop session required"},
      {desktop, offer_json("con.txt", 1, digest_lower), "application/json", 400, "Invalid filename"},
      {desktop, offer_json("../x", 1, digest_lower), "application/json", 400, "Invalid filename"},
      {desktop, offer_json("con", 1, "zz"), "application/json", 400, "Invalid filename"},  // name before digest
      {desktop, offer_json("a.txt", 100'000'000'001ULL, digest_lower), "application/json", 400,
       "Maximum file size is 100 GB"},
      {desktop, offer_json("a.txt", 1, hex63), "application/json", 400, "Invalid SHA-256 hash"},
      {desktop, offer_json("a.txt", 1, hex65), "application/json", 400, "Invalid SHA-256 hash"},
      {desktop, offer_json("a.txt", 1, not_hex), "application/json", 400, "Invalid SHA-256 hash"},
  };
  for (const auto& r : rows) {
    auto res = offer(r.token, r.body, r.content_type);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(res.body.rfind(r.text_prefix, 0), 0u) << res.body;
    EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
  }
  // A refused offer must leave no entry behind, or the receiver would be asked about it.
  EXPECT_TRUE(get_incoming_requests(reg).empty());
}

TEST_F(ApprovalsTest, AcceptedOfferIsPendingWithDigestLowered) {
  auto desktop = issue(session_kind::desktop);
  // The size is exactly the permitted maximum, and the digest is sent in capitals to show that it
  // is stored lowered while the name keeps its case.
  auto res = offer_file(desktop, "Report.PDF", 100'000'000'000ULL, digest_upper);
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.content_type, "application/json");
  auto id = offered_id(res);
  // Comparing the whole text also fixes the order of the fields and the absence of spaces. The
  // clock has not moved since the offer, so the full 120 seconds remain.
  EXPECT_EQ(res.body, R"({"id":")" + id.hyphenated() + R"(","name":"Report.PDF","size":100000000000,"sha256":")" +
                          digest_lower + R"(","state":"pending","expires_in":120})");

  // The array form takes the values in the order name, size, sha256.
  auto as_array = offer(desktop, R"(["b.bin",0,")" + digest_lower + R"("])");
  // The size in this offer is 0, so an empty file may be offered too.
  EXPECT_EQ(as_array.status, 200u) << as_array.body;
}

TEST_F(ApprovalsTest, StatusCountsDownAndVanishesAfter120Seconds) {
  auto desktop = issue(session_kind::desktop);
  auto id = offered_id(offer_file(desktop));
  now += 5500ms;
  auto mid = status(desktop, id);
  ASSERT_EQ(mid.status, 200u);
  EXPECT_EQ(boost::json::parse(mid.body).at("expires_in").as_int64(), 114);
  now += 114500ms;  // exactly 120 s old
  // The end of the lifetime is exclusive: 5.5 s and 114.5 s make 120 s, and at that age the entry
  // is gone instead of being reported with 0 seconds left.
  auto gone = status(desktop, id);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "Request expired or not found");
}

TEST_F(ApprovalsTest, FifthOutstandingOfferOfOneSessionIsRefusedWhateverTheStates) {
  auto desktop = issue(session_kind::desktop);
  std::vector<uuid> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(offered_id(offer_file(desktop)));
  // This leaves one accepted, one declined and two pending offers. All four still count, so
  // answering an offer does not free its sender's slot.
  ASSERT_TRUE(respond_to_request(reg, ids[0], true).ok());
  ASSERT_TRUE(respond_to_request(reg, ids[1], false).ok());
  auto fifth = offer_file(desktop);
  EXPECT_EQ(fifth.status, 400u);
  EXPECT_EQ(fifth.body, "Too many outstanding requests");
  // Withdrawing one frees a slot.
  EXPECT_EQ(cancel(desktop, ids[0]).status, 204u);
  // The withdrawn offer was the accepted one, so cancelling is not limited to pending entries.
  EXPECT_EQ(offer_file(desktop).status, 200u);
}

TEST_F(ApprovalsTest, SixtyFifthEntryIsRefusedUntilOneExpires) {
  std::vector<std::string> senders;
  // One session cannot fill the store alone because of its own limit; 64 entries at 4 per session
  // take 16 senders.
  for (std::size_t i = 0; i < max_approvals / max_approvals_per_session; ++i) senders.push_back(issue(session_kind::desktop));
  for (std::size_t i = 0; i < max_approvals; ++i) {
    if (i == 1) now += 1s;  // the first entry is one second older than the rest
    // Entries 0 to 3 belong to the first sender, 4 to 7 to the second and so on, so no sender
    // meets its own limit while the store fills up.
    ASSERT_EQ(offer_file(senders[i / max_approvals_per_session]).status, 200u) << i;
  }
  // A session without any offers of its own, so the refusal can only come from the limit on the
  // whole store.
  auto extra = issue(session_kind::desktop);
  auto full = offer_file(extra);
  EXPECT_EQ(full.status, 400u);
  EXPECT_EQ(full.body, "Approval registry full");
  now += 119s;  // the first entry is now 120 s old; the others 119 s
  // Making an offer is enough to clear out expired entries. The oldest one goes, this offer takes
  // its place, and the next offer finds the store full again.
  EXPECT_EQ(offer_file(extra).status, 200u);
  EXPECT_EQ(offer_file(extra).status, 400u);
}

TEST_F(ApprovalsTest, IdRoutesHideOtherDesktopsApprovals) {
  auto owner = issue(session_kind::desktop);
  auto other = issue(session_kind::desktop);
  auto browser = issue(session_kind::browser);
  auto id = offered_id(offer_file(owner));
  struct row {
    bool cancel;
    std::string token;
    std::string query;
    unsigned status;
    std::string text_prefix;
  };
  // Another desktop gets the same 404 status as for an unknown id, and a browser session gets 401
  // even with a valid one. A missing, malformed or repeated id is a 400 for the query as a whole.
  const row rows[] = {
      {false, other, "id=" + id.hyphenated(), 404, "Access denied"},
      {true, other, "id=" + id.hyphenated(), 404, "Access denied"},
      {false, owner, "id=" + uuid::v4().hyphenated(), 404, "Request expired or not found"},
      {true, owner, "id=" + uuid::v4().hyphenated(), 404, "Request expired or not found"},
      {false, browser, "id=" + id.hyphenated(), 401, "Desktop session required"},
      {true, "", "id=" + id.hyphenated(), 401, "Desktop session required"},
      {false, owner, "", 400, "Failed to deserialize query string"},
      {true, owner, "id=nope", 400, "Failed to deserialize query string"},
      {false, owner, "id=" + id.hyphenated() + "&id=" + id.hyphenated(), 400, "Failed to deserialize query string"},
  };
  for (const auto& r : rows) {
    auto res = by_id(r.cancel, r.token, r.query);
    EXPECT_EQ(res.status, r.status) << r.query;
    EXPECT_EQ(res.body.rfind(r.text_prefix, 0), 0u) << res.body;
  }
  // None of the refusals touched it: the owner still sees it and can withdraw it once.
  EXPECT_EQ(status(owner, id).status, 200u);
  // Withdrawing removes the entry, so the second attempt gets the answer for an id that is not
  // there.
  auto withdrawn = cancel(owner, id);
  EXPECT_EQ(withdrawn.status, 204u);
  EXPECT_TRUE(withdrawn.body.empty());
  EXPECT_EQ(cancel(owner, id).body, "Request expired or not found");
}

TEST_F(ApprovalsTest, WindowListsOnlyPendingAndAnswersOnce) {
  auto desktop = issue(session_kind::desktop);
  EXPECT_EQ(write_incoming_requests(get_incoming_requests(reg)), "[]");
  auto a = offered_id(offer_file(desktop, "a.txt"));
  auto b = offered_id(offer_file(desktop, "b.txt"));
  // Both offers now have 117.5 s left, which is why 117 appears below for the accepted and for the
  // pending one.
  now += 2500ms;

  auto accepted = respond_to_request(reg, a, true);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->state, "accepted");
  EXPECT_EQ(accepted->expires_in, 117u);
  // The second answer is the opposite of the first, so the status read afterwards shows that the
  // first decision stands.
  auto again = respond_to_request(reg, a, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error_text(), "Request already answered");
  EXPECT_EQ(boost::json::parse(status(desktop, a).body).at("state").as_string(), "accepted");

  // The accepted offer has left this list but not the store: the status route has just reported
  // it.
  auto pending = get_incoming_requests(reg);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, b);
  EXPECT_EQ(write_incoming_request(pending[0]), R"({"id":")" + b.hyphenated() + R"(","name":"b.txt","size":10,"sha256":")" +
                                                    digest_lower + R"(","state":"pending","expires_in":117})");

  // At 2.5 + 118 = 120.5 s the offer is past its lifetime. It was still pending, so its age alone
  // makes the answer fail.
  now += 118s;
  auto late = respond_to_request(reg, b, true);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error_text(), "Request expired or not found");
  EXPECT_TRUE(get_incoming_requests(reg).empty());
}

TEST_F(ApprovalsTest, RevokedSessionsApprovalsVanishAtTheNextPurge) {
  auto leaving = issue(session_kind::desktop);
  auto staying = issue(session_kind::desktop);
  offered_id(offer_file(leaving));
  auto kept = offered_id(offer_file(staying));
  ASSERT_EQ(get_incoming_requests(reg).size(), 2u);
  // Only the session store is told here. The registry drops the entry when the next listing is
  // made, and the other sender's entry stays.
  conn.sessions.remove(leaving);
  auto pending = get_incoming_requests(reg);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, kept);
  // Counts the stored entries, to tell real removal from merely being left out of the list.
  EXPECT_EQ(reg.lock().size(), 1u);
}

TEST_F(ApprovalsTest, FileApprovalIsConsumedOnceAndOnlyForExactlyTheApprovedFile) {
  auto owner = issue(session_kind::desktop);
  auto other = issue(session_kind::desktop);
  auto pending = offered_id(offer_file(owner, "p.txt"));
  auto declined = offered_id(offer_file(owner, "d.txt"));
  auto accepted = offered_id(offer_file(owner, "Photo.jpg", 42, digest_lower));
  ASSERT_TRUE(respond_to_request(reg, declined, false).ok());
  ASSERT_TRUE(respond_to_request(reg, accepted, true).ok());
  uuid batch = uuid::v4();
  {
    // The lock is held until this block ends, so it is released before the calls below work on the
    // registry.
    auto held = reg.lock();
    approval_entry e;
    e.owner_token = owner;
    e.name = "Batch";
    e.sha256 = digest_lower;
    e.size = 42;
    // Having a manifest, even an empty one, makes this a batch approval. Owner, name, size, digest
    // and state all agree with the request in the table below, so that row can fail for this
    // reason alone.
    e.manifest = transfer_manifest{};
    // Age is measured with the fixture's clock, so the entry has to start from it to count as
    // fresh.
    e.created = now;
    e.state = approval_state::accepted;
    held.insert_approval(batch, e);
  }
  struct row {
    std::string token;
    uuid id;
    std::string name;
    std::uint64_t size;
    std::string sha;
    std::string error;
  };
  // The last three rows each change one detail of the accepted file: the case of the name, one
  // byte of size, or the last digit of the digest. None of these refusals may use the approval up,
  // because the same id has to succeed after the loop.
  const row refusals[] = {
      {owner, uuid::v4(), "Photo.jpg", 42, digest_lower, "Approval expired or not found"},
      {other, accepted, "Photo.jpg", 42, digest_lower, "Access denied"},
      {owner, pending, "p.txt", 10, digest_lower, "Receiver approval required"},
      {owner, declined, "d.txt", 10, digest_lower, "Receiver approval required"},
      {owner, batch, "Batch", 42, digest_lower, "Single-file approval required"},
      {owner, accepted, "photo.jpg", 42, digest_lower, "Transfer metadata mismatch"},
      {owner, accepted, "Photo.jpg", 43, digest_lower, "Transfer metadata mismatch"},
      {owner, accepted, "Photo.jpg", 42, std::string(63, 'a') + "b", "Transfer metadata mismatch"},
  };
  for (const auto& r : refusals) {
    auto got = consume_file_approval(reg, r.token, r.id, r.name, r.size, r.sha);
    ASSERT_FALSE(got.ok()) << r.error;
    EXPECT_EQ(got.error_text(), r.error);
  }
  // The digest may differ in letter case only; the approval then is used up.
  EXPECT_TRUE(consume_file_approval(reg, owner, accepted, "Photo.jpg", 42, digest_upper).ok());
  // Consuming removes the entry, so a repeat gets the same text as the unknown id in the first
  // row.
  auto second = consume_file_approval(reg, owner, accepted, "Photo.jpg", 42, digest_lower);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error_text(), "Approval expired or not found");
}

TEST_F(ApprovalsTest, AcceptedApprovalOlderThanItsLifetimeCannotBeConsumed) {
  auto owner = issue(session_kind::desktop);
  auto id = offered_id(offer_file(owner));
  ASSERT_TRUE(respond_to_request(reg, id, true).ok());
  // Accepting does not restart the lifetime, which runs from the offer; at 120 s even an accepted
  // approval is gone.
  now += 120s;
  auto got = consume_file_approval(reg, owner, id, "a.txt", 10, digest_lower);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error_text(), "Approval expired or not found");
}

}  // namespace
