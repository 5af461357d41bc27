// The one-file sender against a scripted receiver served over HTTPS on loopback: the approval wait, the
// checks of the source file and of the receiver's answers, the exact requests sent and the progress events.
// Handlers are plain lambdas that call free coroutines: captured state in a coroutine lambda would dangle.
#include "transfer/sender.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/identity.hpp"
#include "connectivity/pairing_client.hpp"
#include "http/server.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "support/local_server.hpp"
#include "transfer/services.hpp"

namespace {

namespace asio = boost::asio;
namespace conn = zelk::connectivity;
namespace http = zelk::http;
namespace json = zelk::json;
namespace runtime = zelk::runtime;
namespace transfer = zelk::transfer;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using zelk::uuid;
using clock_type = std::chrono::steady_clock;

// Both limits are handed to the router for each route: the upload route takes up to 1 GiB, while
// the offer, form, status and cancel routes stop at 8 KiB.
constexpr std::uint64_t small_body_limit = 8192;
constexpr std::uint64_t upload_body_limit = 1ULL << 30;
constexpr auto upload_idle = std::chrono::seconds(10);
constexpr std::size_t upload_read_piece = 65536;
const std::string session_token = std::string(63, 'c') + "1";
// Digest the tests expect for the three bytes "abc". approval_json puts it into each approval,
// whichever file is being sent.
const std::string abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Takes the task by value so that the coroutine frame owns it until the await is over. A moved-in
// result becomes the content of the optional, which block_on can default-construct.
template <class T>
runtime::task<std::optional<T>> optional_of(runtime::task<T> t) {
  co_return co_await std::move(t);
}

// block_on needs a default-constructible value, which a result is not.
template <class T>
T run(runtime::task<T> t) {
  // The dereference relies on optional_of having filled the optional, which it does whenever it
  // finishes without an exception.
  return *runtime::block_on(optional_of(std::move(t)));
}

// Name, size and digest are fixed to those of a.txt. The tests that send big.bin or data.bin get
// this same answer and still expect success, so only id, state and expires_in matter to the
// sender.
std::string approval_json(const uuid& id, std::string_view state, std::uint64_t expires_in) {
  return R"({"id":")" + id.hyphenated() + R"(","name":"a.txt","size":3,"sha256":")" + abc_sha256 +
         R"(","state":")" + std::string(state) + R"(","expires_in":)" + std::to_string(expires_in) + "}";
}

// Serves as the answer to both the init form and the upload. An empty transfer of three bytes is
// offset 0, size 3, completed false; a finished one is offset 3, size 3, completed true.
std::string status_json(const uuid& id, std::uint64_t offset, std::uint64_t size, bool completed) {
  return R"({"id":")" + id.hyphenated() + R"(","offset":)" + std::to_string(offset) + R"(,"size":)" +
         std::to_string(size) + R"(,"completed":)" + (completed ? "true" : "false") + "}";
}

struct scripted_answer {
  unsigned status = 200;
  std::string body;
};

// The receiving desktop as the sender sees it: answers by script and records every request.
struct fake_receiver {
  // Guards the fields the handlers write and the tests read or rescript. The two ids are set at
  // construction and not reassigned, so tests read them without the lock.
  std::mutex m;
  uuid approval_id = uuid::v4();
  uuid transfer_id = uuid::v4();
  // Unset answers follow the happy road: a pending offer, an accepted approval, an empty transfer of the
  // offered size, and a completed upload of whatever arrived.
  std::optional<scripted_answer> offer_answer;
  std::vector<scripted_answer> status_answers;  // one per poll; the last one repeats
  std::optional<scripted_answer> init_answer;
  std::optional<scripted_answer> upload_answer;

  // The polls count is also the index into status_answers, so a test that installs a new script
  // must set it back to 0.
  int offers = 0, polls = 0, inits = 0, uploads = 0;
  std::vector<clock_type::time_point> poll_times;
  std::vector<std::string> tokens;  // x-zelk-token of every request
  std::string offer_body, offer_content_type;
  std::string status_query;
  std::string init_body, init_content_type;
  // Parsed from the init form and kept for the default upload answer, which has to name the size
  // announced earlier.
  std::uint64_t init_size = 0;
  std::string upload_query, upload_content_type;
  std::optional<std::uint64_t> upload_length;
  std::string upload_data;
  std::vector<std::string> cancel_queries;  // POST /resume/cancel, query of each
};

void note_token(fake_receiver* f, const http::request& req) {
  f->tokens.emplace_back(req.header("x-zelk-token").value_or("<none>"));
}

// A 2xx script goes out as a JSON response built from the body alone. Any other status is sent as
// it stands with the body as plain text, as for the 404, 422 and 503 cases.
http::response answer_with(const scripted_answer& a) {
  if (a.status >= 200 && a.status < 300) return http::json_response(a.body);
  return http::text_response(a.status, a.body);
}

runtime::task<http::response> on_offer(fake_receiver* f, http::request& req) {
  // The body is awaited before the lock is taken. A lock_guard must not span a co_await, because
  // the coroutine could resume on another thread and the mutex has to be unlocked by the thread
  // that locked it.
  auto body = co_await req.read_body();
  scripted_answer a;
  {
    std::lock_guard g(f->m);
    ++f->offers;
    note_token(f, req);
    // A failed read leaves the earlier offer_body in place, yet the offer is counted and answered.
    if (body) f->offer_body = *body;
    f->offer_content_type = std::string(req.header("content-type").value_or(""));
    a = f->offer_answer.value_or(scripted_answer{200, approval_json(f->approval_id, "pending", 120)});
  }
  co_return answer_with(a);
}

runtime::task<http::response> on_status(fake_receiver* f, http::request& req) {
  scripted_answer a;
  {
    std::lock_guard g(f->m);
    note_token(f, req);
    // Stamped on arrival, before the answer is sent, so the gap between two entries covers the
    // sender's pause plus one round trip.
    f->poll_times.push_back(clock_type::now());
    f->status_query = std::string(req.query());
    if (f->status_answers.empty()) {
      a = {200, approval_json(f->approval_id, "accepted", 110)};
    } else {
      // Clamps the poll number to the last scripted answer. With three answers, polls 0, 1 and 2
      // get entries 0, 1 and 2, and poll 5 gets entry 2 again. The increment comes afterwards, so
      // the first poll reads entry 0.
      a = f->status_answers[std::min<std::size_t>(f->polls, f->status_answers.size() - 1)];
    }
    ++f->polls;
  }
  co_return answer_with(a);
}

// The size field of an init form, enough for the default answer.
std::uint64_t form_size(const std::string& body) {
  // In "name=a.txt&size=3&sha256=..." the first match is the size field, and stoull stops at the
  // next "&", giving 3. A file name cannot produce an earlier match because its "=" is sent as
  // %3D. A form without the field counts as size 0.
  auto at = body.find("size=");
  if (at == std::string::npos) return 0;
  return std::stoull(body.substr(at + 5));
}

runtime::task<http::response> on_init(fake_receiver* f, http::request& req) {
  auto body = co_await req.read_body();
  scripted_answer a;
  {
    std::lock_guard g(f->m);
    ++f->inits;
    note_token(f, req);
    if (body) f->init_body = *body;
    f->init_content_type = std::string(req.header("content-type").value_or(""));
    // Must come before the default answer is built, since that answer echoes init_size back and
    // the sender rejects a size other than its own.
    f->init_size = form_size(f->init_body);
    a = f->init_answer.value_or(scripted_answer{200, status_json(f->transfer_id, 0, f->init_size, false)});
  }
  co_return answer_with(a);
}

runtime::task<http::response> on_upload(fake_receiver* f, http::request& req) {
  std::string data;
  std::vector<char> buffer(upload_read_piece);
  // Reads the body piece by piece until a read of zero bytes marks its end. A failed read answers
  // 400 and returns before anything is recorded, so uploads counts only bodies that arrived whole.
  for (;;) {
    auto piece = co_await req.read_some(buffer, upload_idle);
    if (!piece) co_return http::text_response(400, "Connection interrupted");
    if (*piece == 0) break;
    data.append(buffer.data(), *piece);
  }
  scripted_answer a;
  {
    std::lock_guard g(f->m);
    ++f->uploads;
    note_token(f, req);
    f->upload_query = std::string(req.query());
    f->upload_content_type = std::string(req.header("content-type").value_or(""));
    f->upload_length = req.content_length();
    f->upload_data = data;
    // The offset is the number of bytes that really arrived and the size is the one from the init
    // form. If bytes went missing the two would differ, and the sender would report an incomplete
    // upload even without a script.
    a = f->upload_answer.value_or(
        scripted_answer{200, status_json(f->transfer_id, data.size(), f->init_size, true)});
  }
  co_return answer_with(a);
}

runtime::task<http::response> on_cancel(fake_receiver* f, http::request& req) {
  {
    std::lock_guard g(f->m);
    note_token(f, req);
    f->cancel_queries.emplace_back(req.query());
  }
  co_return http::status_response(204);
}

// Each route keeps the bare pointer f, so the fake_receiver has to outlive the server that holds
// these routes. The lambdas take the request by reference and pass it on to the coroutine they
// return.
std::shared_ptr<http::router> receiver_routes(fake_receiver* f) {
  auto r = std::make_shared<http::router>();
  r->add(http::method::post, "/transfer/request", small_body_limit,
         [f](http::request& q) { return on_offer(f, q); });
  r->add(http::method::get, "/transfer/status", small_body_limit, [f](http::request& q) { return on_status(f, q); });
  r->add(http::method::post, "/resume/init", small_body_limit, [f](http::request& q) { return on_init(f, q); });
  r->add(http::method::post, "/resume/upload", upload_body_limit, [f](http::request& q) { return on_upload(f, q); });
  r->add(http::method::post, "/resume/cancel", small_body_limit, [f](http::request& q) { return on_cancel(f, q); });
  return r;
}

using zelk::test_support::local_server;

// Made once on first use and shared by all tests in the process, so the certificate the server
// presents and the fingerprint pinned in peer() come from the same identity.
const conn::desktop_identity& server_identity() {
  static const conn::desktop_identity identity = [] {
    auto made = conn::generate_desktop_identity();
    if (!made) ADD_FAILURE() << made.error_text();
    return std::move(*made);
  }();
  return identity;
}

// What a progress event says, read leniently like any record.
struct progress_seen {
  std::string stage;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  static constexpr std::string_view record_name = "TransferProgress";
  static constexpr auto fields = std::make_tuple(json::field("stage", &progress_seen::stage),
                                                 json::field("transferred", &progress_seen::transferred),
                                                 json::field("total", &progress_seen::total));
};

// Filled by the event sink as name and payload pairs in order of emission, and read back by
// progress(). Both sides take the mutex.
struct event_log {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
};

// Each test gets a new fixture, and with it a new directory, log, receiver script and server. A
// test scripts fake, calls send() or wait(), which block until the sender is done, and then
// inspects what fake and log recorded.
class sender : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zelk-sender-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // The sink holds a pointer to log. The member order below keeps that pointer valid for as long
    // as stores exists.
    stores.events.set_sink([log = &log](std::string_view name, const std::string& payload) {
      std::lock_guard g(log->m);
      log->events.emplace_back(std::string(name), payload);
    });
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string write_file(const std::string& name, const std::string& data) {
    auto p = dir / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the sender.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

  // Builds the connection that pairing would otherwise provide. The client is pinned to the
  // server's own fingerprint, so the TLS connection succeeds; each call makes a new client.
  conn::peer_connection peer() {
    conn::peer_connection c;
    c.base_url = server.base_url();
    c.token = session_token;
    c.fingerprint = server_identity().fingerprint;
    c.http_client = std::move(*conn::build_pinned_client(c.fingerprint));
    return c;
  }

  zelk::result<transfer::send_file_result> send(const std::string& path) {
    // run blocks inside this expression, so the temporary peer and the path live until the upload
    // coroutine has finished.
    return run(transfer::upload_file(stores, peer(), path));
  }

  // Skips the offer request and starts from a made-up answer to it, so a test can choose the
  // initial state and the seconds left. The id is the one the default status answer carries.
  zelk::result<uuid> wait(std::string state, std::uint64_t expires_in) {
    transfer::approval_answer offer{fake.approval_id, std::move(state), expires_in};
    return run(transfer::wait_for_approval(peer(), offer));
  }

  std::vector<progress_seen> progress() {
    std::lock_guard g(log.m);
    std::vector<progress_seen> out;
    for (const auto& [name, payload] : log.events) {
      EXPECT_EQ(name, "zelk-transfer-progress");
      auto read = json::read<progress_seen>(payload);
      // A null pointer stands for a payload that could not be read. The expectation then fails
      // with the payload as its message, and the loop goes on with the other events without
      // touching a missing value.
      const progress_seen* seen = read ? &*read : nullptr;
      EXPECT_NE(seen, nullptr) << payload;
      if (seen) out.push_back(*seen);
    }
    return out;
  }

  std::string url(std::string_view path) const { return server.base_url() + std::string(path); }

  // The order of these members matters, as they are destroyed in reverse. The server goes first
  // because its routes point at fake, stores goes before connectivity, which it was built from,
  // and log outlives stores, whose sink writes to it.
  fs::path dir;
  event_log log;
  conn::services connectivity;
  transfer::services stores{connectivity};
  fake_receiver fake;
  local_server server{receiver_routes(&fake), server_identity()};
};

// The stages in the order they were entered, repeats collapsed.
std::vector<std::string> stage_order(const std::vector<progress_seen>& events) {
  // For example hashing, hashing, approval becomes hashing, approval. Only neighbours are merged,
  // so a stage that was entered again later would show up twice and fail the comparison.
  std::vector<std::string> order;
  for (const auto& e : events)
    if (order.empty() || order.back() != e.stage) order.push_back(e.stage);
  return order;
}

// ---- wait_for_approval ----

TEST_F(sender, the_wait_polls_until_accepted_with_one_second_between_polls) {
  fake.status_answers = {{200, approval_json(fake.approval_id, "pending", 118)},
                         {200, approval_json(fake.approval_id, "pending", 117)},
                         {200, approval_json(fake.approval_id, "accepted", 116)}};
  auto started = clock_type::now();
  auto waited = wait("pending", 119);
  ASSERT_TRUE(waited) << waited.error_text();
  EXPECT_EQ(*waited, fake.approval_id);
  std::lock_guard g(fake.m);
  ASSERT_EQ(fake.polls, 3);
  // Half a second is well below the pause of one second, so a wait that slept before its first
  // poll would fail here.
  EXPECT_LT(fake.poll_times[0] - started, std::chrono::milliseconds(500)) << "the first poll is sent at once";
  for (std::size_t i = 1; i < fake.poll_times.size(); ++i) {
    auto gap = fake.poll_times[i] - fake.poll_times[i - 1];
    EXPECT_GE(gap, std::chrono::seconds(1));
    // The upper bound leaves 800 ms for the request and a slow machine, yet is too short for two
    // pauses in a row.
    EXPECT_LT(gap, std::chrono::milliseconds(1800));
  }
  EXPECT_EQ(fake.status_query, "id=" + fake.approval_id.hyphenated());
  EXPECT_EQ(fake.tokens, std::vector<std::string>(3, session_token));
}

// All cases share one server and differ in the scripted answers. The error text must match in
// full, and the poll count shows that a final answer ends the wait at once instead of being
// retried.
TEST_F(sender, the_wait_ends_on_each_kind_of_answer_with_its_text) {
  const uuid other = uuid::v4();
  const std::string status_url = "/transfer/status?id=" + fake.approval_id.hyphenated();
  struct wait_case {
    std::string name;
    std::vector<scripted_answer> answers;
    std::string error;
    int polls;
  };
  // The cases with another id and without expires_in both say "accepted", so the state alone must
  // not be enough to pass. For 404 and 500 the expected text holds the status and the URL, not the
  // body the receiver sent.
  const std::vector<wait_case> cases = {
      {"declined", {{200, approval_json(fake.approval_id, "declined", 100)}}, "Receiver declined the transfer", 1},
      {"declined after a pending answer",
       {{200, approval_json(fake.approval_id, "pending", 100)}, {200, approval_json(fake.approval_id, "declined", 99)}},
       "Receiver declined the transfer",
       2},
      {"another id", {{200, approval_json(other, "accepted", 100)}}, "Approval ID mismatch", 1},
      {"an unknown state", {{200, approval_json(fake.approval_id, "maybe", 100)}}, "Unknown approval state", 1},
      {"a state in other case", {{200, approval_json(fake.approval_id, "Accepted", 100)}}, "Unknown approval state", 1},
      {"purged", {{404, "Request expired or not found"}},
       "HTTP status client error (404 Not Found) for url (" + url(status_url) + ")", 1},
      {"a server error", {{500, "boom"}},
       "HTTP status server error (500 Internal Server Error) for url (" + url(status_url) + ")", 1},
      {"no expires_in",
       {{200, R"({"id":")" + fake.approval_id.hyphenated() + R"(","state":"accepted"})"}},
       "error decoding response body",
       1},
      {"not JSON", {{200, "accepted"}}, "error decoding response body", 1},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard g(fake.m);
      fake.status_answers = c.answers;
      // Without the reset, the second case would begin at entry 1 of its script, skip the pending
      // answer and end after one poll instead of two.
      fake.polls = 0;
    }
    auto waited = wait("pending", 120);
    ASSERT_FALSE(waited) << c.name;
    EXPECT_EQ(waited.error_text(), c.error) << c.name;
    std::lock_guard g(fake.m);
    EXPECT_EQ(fake.polls, c.polls) << c.name;
  }
}

// Covers an object with its fields in another order and an unknown nested field, an array holding
// id, state and expires_in by position with blanks around it, and a sha256 that is no digest. All
// three must count as accepted.
TEST_F(sender, status_answers_in_other_shapes_are_read) {
  const std::string id = fake.approval_id.hyphenated();
  const std::vector<std::string> bodies = {
      R"({"expires_in":5,"extra":[1,{"a":null}],"state":"accepted","id":")" + id + R"("})",
      " [\"" + id + "\",\"accepted\",5] \n",
      R"({"id":")" + fake.approval_id.hyphenated() + R"(","state":"accepted","expires_in":5,"sha256":"zz"})",
  };
  for (const auto& body : bodies) {
    {
      std::lock_guard g(fake.m);
      fake.status_answers = {{200, body}};
    }
    auto waited = wait("pending", 120);
    ASSERT_TRUE(waited) << body << ": " << waited.error_text();
    EXPECT_EQ(*waited, fake.approval_id);
  }
}

// Zero seconds fails as expired although the state is right. With time left, any state but
// "pending" is refused, "accepted" included, so an offer cannot skip the status polls by being
// answered as already approved.
TEST_F(sender, an_offer_out_of_time_or_not_pending_fails_without_a_poll) {
  auto expired = wait("pending", 0);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error_text(), "Transfer request expired");
  for (const char* state : {"accepted", "declined", ""}) {
    auto waited = wait(state, 120);
    ASSERT_FALSE(waited) << state;
    EXPECT_EQ(waited.error_text(), "Invalid initial approval state") << state;
  }
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.polls, 0);
}

TEST_F(sender, a_receiver_that_stays_pending_runs_the_wait_out_at_the_offers_expiry) {
  // The status answer claims 119 seconds, but the offer gave 1. The wait must keep the offer's
  // deadline and not extend it from a later answer.
  fake.status_answers = {{200, approval_json(fake.approval_id, "pending", 119)}};
  auto started = clock_type::now();
  auto waited = wait("pending", 1);
  auto took = clock_type::now() - started;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error_text(), "Transfer request expired");
  // The first poll goes out at 0 s, the pause ends at about 1 s, and by then the deadline has
  // passed. The upper bound of 3 s leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(3));
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.polls, 1) << "the deadline is tested before each poll, after the sleep";
}

// The same expiry through the whole command: the one second comes from the receiver's answer to
// the offer. No init form may follow an approval that ran out.
TEST_F(sender, the_command_ends_with_transfer_request_expired_when_the_receiver_gives_one_second) {
  fake.offer_answer = scripted_answer{200, approval_json(fake.approval_id, "pending", 1)};
  fake.status_answers = {{200, approval_json(fake.approval_id, "pending", 0)}};
  auto sent = send(write_file("a.txt", "abc"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error_text(), "Transfer request expired");
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.inits, 0);
}

// ---- upload_file: the source file ----

TEST_F(sender, a_source_that_is_not_a_sendable_regular_file_is_refused_before_any_request) {
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "sub");
  write_file("target.txt", "abc");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  write_file("CON.txt", "abc");
  write_file("aux", "abc");
  // The byte 0xff cannot occur in UTF-8, so this name exists on disk but cannot be sent as text.
  // The hex escape ends at the dot, which is no hex digit.
  std::string bad_utf8 = "bad\xff.txt";
  write_file(bad_utf8, "abc");
  struct source_case {
    std::string path;
    std::string error;
  };
  // A path ending in ".." or consisting of "/" has no usable last component. CON and aux are
  // device names on Windows, refused with an extension and in lower case too. The link points at a
  // regular file and is still refused, so it is not followed, and a trailing slash does not change
  // the verdict on a folder.
  const std::vector<source_case> cases = {
      {(dir / "sub" / "..").string(), "Invalid filename"},
      {"/", "Invalid filename"},
      {(dir / bad_utf8).string(), "Invalid filename"},
      {(dir / "CON.txt").string(), "Unsupported filename"},
      {(dir / "aux").string(), "Unsupported filename"},
      {(dir / "folder").string(), "Not a regular file"},
      {(dir / "folder").string() + "/", "Not a regular file"},
      {(dir / "link.txt").string(), "Not a regular file"},
      {(dir / "missing.txt").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto sent = send(c.path);
    ASSERT_FALSE(sent) << c.path;
    EXPECT_EQ(sent.error_text(), c.error) << c.path;
  }
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.offers, 0);
  // A second lock is needed because the event log has its own mutex, separate from the receiver's.
  std::lock_guard g2(log.m);
  EXPECT_TRUE(log.events.empty()) << "no stage starts for a refused source";
}

// ---- upload_file: what is sent ----

TEST_F(sender, a_three_byte_file_goes_out_as_exact_offer_form_and_upload_requests) {
  auto sent = send(write_file("a.txt", "abc"));
  ASSERT_TRUE(sent) << sent.error_text();
  EXPECT_EQ(transfer::write_send_file_result(*sent), R"({"id":")" + fake.transfer_id.hyphenated() +
                                                          R"(","name":"a.txt","size":3,"sha256":")" + abc_sha256 +
                                                          R"(","verified":true})");
  std::lock_guard g(fake.m);
  // Compared as text, so the order of the fields counts: name, sha256, size in the offer, but
  // name, size, sha256 in the form and in the result above.
  EXPECT_EQ(fake.offer_body, R"({"name":"a.txt","sha256":")" + abc_sha256 + R"(","size":3})");
  EXPECT_EQ(fake.offer_content_type, "application/json");
  EXPECT_EQ(fake.init_body, "name=a.txt&size=3&sha256=" + abc_sha256 + "&approval_id=" + fake.approval_id.hyphenated());
  EXPECT_EQ(fake.init_content_type, "application/x-www-form-urlencoded");
  // The upload names the transfer id from the init answer, while the form before it carries the
  // approval id from the offer. The two ids differ, so mixing them up fails here.
  EXPECT_EQ(fake.upload_query, "id=" + fake.transfer_id.hyphenated() + "&offset=0");
  EXPECT_EQ(fake.upload_content_type, "application/octet-stream");
  EXPECT_EQ(fake.upload_length, std::optional<std::uint64_t>(3));
  EXPECT_EQ(fake.upload_data, "abc");
  EXPECT_EQ(fake.tokens, std::vector<std::string>(4, session_token)) << "offer, one poll, init, upload";
}

// The offer is JSON and carries the name unchanged, while in the form a bare "&" or "=" would end
// the field early.
TEST_F(sender, a_name_with_reserved_form_characters_is_percent_encoded_in_the_init_form) {
  auto sent = send(write_file("a&b=c+d %.txt", "abc"));
  ASSERT_TRUE(sent) << sent.error_text();
  EXPECT_EQ(sent->name, "a&b=c+d %.txt");
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.offer_body, R"({"name":"a&b=c+d %.txt","sha256":")" + abc_sha256 + R"(","size":3})");
  // "&", "=" and "+" become %26, %3D and %2B. The comparison stops before the space and the
  // percent sign, so it leaves open how those two are written.
  EXPECT_TRUE(fake.init_body.starts_with("name=a%26b%3Dc%2Bd")) << fake.init_body;
  EXPECT_NE(fake.init_body.find("&size=3&sha256="), std::string::npos) << fake.init_body;
}

TEST_F(sender, a_file_larger_than_one_upload_piece_arrives_whole) {
  // Three full pieces and a tail of 17 bytes. The bytes repeat only every 251 positions, so lost,
  // repeated or swapped pieces change the content unless the shift is a multiple of 251.
  std::string data;
  for (std::size_t i = 0; i < transfer::upload_piece_size * 3 + 17; ++i)
    data.push_back(static_cast<char>(i * 31 % 251));
  auto sent = send(write_file("big.bin", data));
  ASSERT_TRUE(sent) << sent.error_text();
  EXPECT_EQ(sent->size, data.size());
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.upload_length, std::optional<std::uint64_t>(data.size()));
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both buffers in full.
  EXPECT_TRUE(fake.upload_data == data) << "upload body differs from the file";
}

// ---- upload_file: the receiver's answers ----

TEST_F(sender, an_initialisation_that_is_not_an_empty_transfer_of_this_size_stops_before_the_upload) {
  // Against a file of 3 bytes these are, in turn, a non-zero offset, an empty transfer already
  // marked completed, a wrong size, and a transfer already finished. Each comes with status 200,
  // so the refusal rests on the fields alone.
  const std::vector<std::string> answers = {
      status_json(fake.transfer_id, 5, 3, false),
      status_json(fake.transfer_id, 0, 3, true),
      status_json(fake.transfer_id, 0, 4, false),
      status_json(fake.transfer_id, 3, 3, true),
  };
  for (const auto& answer : answers) {
    {
      std::lock_guard g(fake.m);
      fake.init_answer = scripted_answer{200, answer};
    }
    auto sent = send(write_file("a.txt", "abc"));
    ASSERT_FALSE(sent) << answer;
    EXPECT_EQ(sent.error_text(), "Invalid initial transfer state") << answer;
  }
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.uploads, 0);
}

// Each case scripts one step and leaves the others unset, so the steps before it follow the
// default road and the command fails exactly there.
TEST_F(sender, refusals_and_odd_answers_end_the_command_with_their_texts) {
  struct answer_case {
    std::string name;
    std::optional<scripted_answer> offer, init, upload;
    std::string error;
  };
  // A refused offer or init is reported with its URL, a refused upload by status alone. The 302 is
  // reported as a failure and not followed. The transfer of size 4 at offset 4 is consistent in
  // itself but does not match the 3 bytes sent, so it counts as unverified.
  const std::vector<answer_case> cases = {
      {"offer refused", scripted_answer{400, "Too many outstanding requests"}, {}, {},
       "HTTP status client error (400 Bad Request) for url (" + url("/transfer/request") + ")"},
      {"offer not decodable", scripted_answer{200, R"({"id":"nope","state":"pending","expires_in":1})"}, {}, {},
       "error decoding response body"},
      {"init refused", {}, scripted_answer{403, "Approval expired or not found"}, {},
       "HTTP status client error (403 Forbidden) for url (" + url("/resume/init") + ")"},
      {"init full", {}, scripted_answer{503, "Transfer registry full"}, {},
       "HTTP status server error (503 Service Unavailable) for url (" + url("/resume/init") + ")"},
      {"init not decodable", {}, scripted_answer{200, R"({"id":"x","offset":0,"size":3,"completed":false})"}, {},
       "error decoding response body"},
      {"digest mismatch", {}, {}, scripted_answer{422, "SHA-256 verification failed"},
       "Upload failed: 422 Unprocessable Entity"},
      {"destination exists", {}, {}, scripted_answer{409, "Destination already exists"}, "Upload failed: 409 Conflict"},
      {"unusual status", {}, {}, scripted_answer{599, "?"}, "Upload failed: 599 <unknown status code>"},
      {"a redirect", {}, {}, scripted_answer{302, ""}, "Upload failed: 302 Found"},
      {"short upload", {}, {}, scripted_answer{200, status_json(fake.transfer_id, 2, 3, false)},
       "Upload incomplete or unverified"},
      {"not completed", {}, {}, scripted_answer{200, status_json(fake.transfer_id, 3, 3, false)},
       "Upload incomplete or unverified"},
      {"another transfer", {}, {}, scripted_answer{200, status_json(uuid::v4(), 3, 3, true)},
       "Upload incomplete or unverified"},
      {"another size", {}, {}, scripted_answer{200, status_json(fake.transfer_id, 4, 4, true)},
       "Upload incomplete or unverified"},
      {"upload not decodable", {}, {}, scripted_answer{200, "{}"}, "error decoding response body"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard g(fake.m);
      // All three are assigned in each round, because an unset entry also has to clear the script
      // left by the case before.
      fake.offer_answer = c.offer;
      fake.init_answer = c.init;
      fake.upload_answer = c.upload;
    }
    auto sent = send(write_file("a.txt", "abc"));
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error_text(), c.error) << c.name;
  }
}

// A cancel is expected once an upload has been tried and failed, including a 200 answer that
// reports too few bytes. A refused init has given no transfer id to cancel, and a completed
// transfer must be left alone.
TEST_F(sender, a_failed_upload_is_cancelled_on_the_receiver_and_nothing_else_is) {
  struct cancel_case {
    std::string name;
    std::optional<scripted_answer> init, upload;
    bool cancelled;
  };
  const std::vector<cancel_case> cases = {
      {"disk full", {}, scripted_answer{500, "No space left on device (os error 28)"}, true},
      {"digest mismatch", {}, scripted_answer{422, "SHA-256 verification failed"}, true},
      {"destination exists", {}, scripted_answer{409, "Destination already exists"}, true},
      {"short upload", {}, scripted_answer{200, status_json(fake.transfer_id, 2, 3, false)}, true},
      {"init refused", scripted_answer{403, "Approval expired or not found"}, {}, false},
      {"success", {}, {}, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard g(fake.m);
      fake.init_answer = c.init;
      fake.upload_answer = c.upload;
      // Queries pile up across requests, so without this a cancel from an earlier case would count
      // against the later ones.
      fake.cancel_queries.clear();
    }
    auto sent = send(write_file("a.txt", "abc"));
    EXPECT_EQ(sent.ok(), c.name == "success") << c.name;
    std::lock_guard g(fake.m);
    if (c.cancelled) {
      // Checked as soon as send() returns, so the command has to finish the cancel request before
      // it reports the failure. The braces build a list of one entry, which also rules out a
      // second cancel.
      EXPECT_EQ(fake.cancel_queries, std::vector<std::string>{"id=" + fake.transfer_id.hyphenated()}) << c.name;
      // The cancel is the last request of the command, so the last token noted belongs to it.
      EXPECT_EQ(fake.tokens.back(), session_token);
    } else {
      EXPECT_TRUE(fake.cancel_queries.empty()) << c.name;
    }
  }
}

TEST_F(sender, a_peer_with_another_certificate_gets_no_offer) {
  auto stranger = peer();
  // This pin has the length of a SHA-256 fingerprint in hex but is not the server's. Only the
  // client is replaced; the fingerprint field keeps the right value, so the refusal comes from the
  // client's check of the certificate.
  stranger.http_client = std::move(*conn::build_pinned_client(std::string(64, 'a')));
  auto sent = run(transfer::upload_file(stores, stranger, write_file("a.txt", "abc")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error_text(), "error sending request for url (" + url("/transfer/request") + ")");
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.offers, 0);
}

TEST_F(sender, a_device_that_is_not_connected_is_refused) {
  // Goes through send_peer_file, which is given a device name instead of a connection. The fixture
  // registers no device in its services, so there is nothing to find under this one.
  auto sent = run(transfer::send_peer_file(stores, "no-such-device", write_file("a.txt", "abc")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error_text(), "Device is not connected");
}

// ---- progress events ----

TEST_F(sender, a_zero_byte_file_goes_from_uploading_straight_to_completed) {
  auto sent = send(write_file("empty.txt", ""));
  ASSERT_TRUE(sent) << sent.error_text();
  EXPECT_EQ(sent->size, 0u);
  EXPECT_EQ(sent->sha256, empty_sha256);
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& e : progress()) {
    EXPECT_EQ(e.total, 0u);
    seen.emplace_back(e.stage, e.transferred);
  }
  // Hashing is reported at its start and at its end, and completed twice. With no bytes to send
  // there is no awaiting_confirmation stage between uploading and completed.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"hashing", 0}, {"hashing", 0},   {"approval", 0},  {"initializing", 0},
      {"uploading", 0}, {"completed", 0}, {"completed", 0},
  };
  EXPECT_EQ(seen, expected);
  std::lock_guard g(fake.m);
  // An empty file still makes an upload request, with a declared length of 0 rather than no length
  // at all.
  EXPECT_EQ(fake.upload_length, std::optional<std::uint64_t>(0));
  EXPECT_EQ(fake.upload_query, "id=" + fake.transfer_id.hyphenated() + "&offset=0");
}

TEST_F(sender, a_file_reports_every_stage_in_order_ending_with_the_confirmation_and_completion) {
  // Two full pieces and 5 more bytes, so the upload ends on a partial piece.
  const std::uint64_t size = transfer::upload_piece_size * 2 + 5;
  auto sent = send(write_file("data.bin", std::string(size, 'z')));
  ASSERT_TRUE(sent) << sent.error_text();
  auto events = progress();
  EXPECT_EQ(stage_order(events), (std::vector<std::string>{"hashing", "approval", "initializing", "uploading",
                                                           "awaiting_confirmation", "completed"}));
  // The least possible is two hashing reports, one approval, one initializing and the five closing
  // events checked below. The assertion also guards the step back of five from the end.
  ASSERT_GE(events.size(), 9u);
  for (const auto& e : events) EXPECT_EQ(e.total, size);
  EXPECT_EQ(events.front().transferred, 0u);
  // The last piece is always reported, then each of the two closing stages twice at the full size.
  const auto tail = std::vector<progress_seen>(events.end() - 5, events.end());
  const std::vector<std::string> tail_stages = {"uploading", "awaiting_confirmation", "awaiting_confirmation",
                                                "completed", "completed"};
  for (std::size_t i = 0; i < tail.size(); ++i) {
    EXPECT_EQ(tail[i].stage, tail_stages[i]) << i;
    EXPECT_EQ(tail[i].transferred, size) << i;
  }
  // The hash ends with a forced report of the whole file, before the offer.
  auto approval = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.stage == "approval"; });
  // An approval event at the very front would have no predecessor, and std::prev would then step
  // before the start of the list.
  ASSERT_NE(approval, events.begin());
  EXPECT_EQ(std::prev(approval)->stage, "hashing");
  EXPECT_EQ(std::prev(approval)->transferred, size);
}

TEST_F(sender, a_declined_offer_leaves_approval_as_the_last_stage_and_opens_no_upload) {
  fake.status_answers = {{200, approval_json(fake.approval_id, "declined", 100)}};
  auto sent = send(write_file("a.txt", "abc"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error_text(), "Receiver declined the transfer");
  auto events = progress();
  ASSERT_FALSE(events.empty());
  // The stage stays at approval because the command ends there without an event for the failure;
  // the caller learns of it from the returned error.
  EXPECT_EQ(events.back().stage, "approval");
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.inits, 0);
}

}  // namespace
