// The peer file list and download clients against a scripted peer served over HTTPS on loopback: the
// requests sent, every refusal of the answer's head, the digest check, the idle limit, cancellation at each
// point of the race, placement that never replaces, and the registration around the command.
// Handlers are plain lambdas that call free coroutines: captured state in a coroutine lambda would dangle.
#include "sharing/peer_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connectivity/identity.hpp"
#include "connectivity/pairing_client.hpp"
#include "http/server.hpp"
#include "json/record.hpp"
#include "platform/sha256.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "support/local_server.hpp"
#include "support/planted_links.hpp"
#include "transfer/progress.hpp"

namespace {

namespace conn = zelk::connectivity;
namespace http = zelk::http;
namespace json = zelk::json;
namespace runtime = zelk::runtime;
namespace sharing = zelk::sharing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::uuid;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t small_body_limit = 8192;
// Upper bound of one piece from next_piece. The test that cancels at the last piece uses the same
// value to recognise that piece, so both change together.
constexpr std::size_t serve_piece = 65536;
// The idle limit that services() hands to the client. The slow-head test builds its delays from
// multiples of it: a head after 3 x 400 = 1200 ms must be accepted, while a stall of 5 x 400 =
// 2000 ms must fail within 1600 ms.
constexpr auto test_idle = 400ms;
// These 64 characters need no form escaping, so the tests can compare the received form with the
// plain text "pairing=" plus this token.
const std::string session_token = std::string(63, 'd') + "2";
const std::string peer_id = "peer-b";

// Gives block_on a type that can be default constructed even where T, such as a result, may not
// be. run() takes the value out again.
template <class T>
runtime::task<std::optional<T>> optional_of(runtime::task<T> t) {
  co_return co_await std::move(t);
}

// The dereference is sound because optional_of returns an optional that holds a value whenever it
// returns at all.
template <class T>
T run(runtime::task<T> t) {
  return *runtime::block_on(optional_of(std::move(t)));
}

// The same n gives the same bytes. The i / 7 term stops the content from repeating every 256
// bytes: the period is 1792, which does not divide 65536, so swapped or repeated server pieces
// change the file. Example: byte 1 is 131, byte 2 is 262 & 0xff = 6, byte 7 is 918 & 0xff = 150.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The paired desktop as the client sees it: its list, one scripted download answer, and what it was asked.
struct fake_peer {
  // The handlers hold it while they read the script and record a request, since the test thread
  // may look at the counters or change the script meanwhile. The streaming itself runs without it,
  // on the copy in body_script.
  std::mutex m;
  std::vector<sharing::shared_file_info> files;
  // With a value other than 200 the answer is a plain text and files_body is not looked at.
  unsigned files_status = 200;
  std::optional<std::string> files_body;  // replaces the list when set

  // 200 and 206 both send the body. Other values answer with a short text and no digest header.
  unsigned status = 200;
  std::string data;
  std::optional<std::string> digest;   // the digest header; the data's own when unset
  // Wins over digest: when true, no digest header is sent even if one is set.
  bool omit_digest = false;
  std::optional<std::uint64_t> declared;  // Content-Length; the data's size when unset
  std::chrono::milliseconds head_delay{0};
  // The stall happens once in each answer. This field itself stays set, so the next download
  // stalls again until the test resets it.
  std::optional<std::size_t> stall_at;  // stops sending there for stall_for
  std::chrono::milliseconds stall_for{0};
  std::optional<std::size_t> end_at;  // the source ends there, short of the declared length
  std::function<void(std::size_t sent)> before_piece;  // runs before each piece, with the bytes sent so far

  int file_requests = 0, download_requests = 0;
  std::string files_form, download_form, download_content_type;
  // An unset value means that the header was absent, which differs from a header with empty text.
  std::optional<std::string> integrity, range, if_match;
};

// One answer's own copy of the script plus its position in the data. Changing fake_peer later does
// not affect a body already being sent, and the stream can be read without the peer's mutex.
struct body_script {
  std::shared_ptr<fake_peer> peer;
  std::string data;
  std::size_t sent = 0;
  std::optional<std::size_t> stall_at, end_at;
  std::chrono::milliseconds stall_for;
  std::function<void(std::size_t)> before_piece;
};

// Returns the number of bytes written to out, where 0 ends the body. Pieces are cut so that sent
// lands exactly on stall_at and end_at: with stall_at = 100000 the pieces are 65536 and 34464
// bytes if out is large enough, and the call after them sleeps.
runtime::task<zelk::result<std::size_t>> next_piece(std::shared_ptr<body_script> b, std::span<char> out) {
  if (b->before_piece) b->before_piece(b->sent);
  if (b->end_at && b->sent >= *b->end_at) co_return std::size_t{0};
  if (b->stall_at && b->sent >= *b->stall_at) {
    // Cleared before the sleep, so that the call goes on with data afterwards. Left set, the limit
    // below would be *stall_at - sent = 0, and the returned 0 would end the body instead of
    // delaying it.
    b->stall_at.reset();
    co_await runtime::sleep_for(b->stall_for);
  }
  // The inner min keeps the unsigned subtraction from wrapping. Once everything is sent the limit
  // is 0, so n becomes 0 and the body ends.
  std::size_t limit = b->data.size() - std::min(b->sent, b->data.size());
  // This cannot go below zero: had sent reached stall_at, the branch above would have cleared it.
  if (b->stall_at) limit = std::min(limit, *b->stall_at - b->sent);
  // Example with end_at = 200000 and full pieces: three of 65536 make 196608, then one of 3392,
  // and the next call returns 0 at the check above.
  if (b->end_at) limit = std::min(limit, *b->end_at - b->sent);
  std::size_t n = std::min({out.size(), serve_piece, limit});
  std::copy_n(b->data.data() + b->sent, n, out.data());
  b->sent += n;
  co_return n;
}

runtime::task<http::response> on_files(std::shared_ptr<fake_peer> f, http::request& req) {
  // Read before the lock is taken, because a coroutine must not wait on the network while it holds
  // a mutex that the test thread also needs.
  auto body = co_await req.read_body();
  std::lock_guard g(f->m);
  ++f->file_requests;
  if (body) f->files_form = *body;
  if (f->files_status != 200) co_return http::text_response(f->files_status, "Incorrect pairing code");
  co_return http::json_response(f->files_body.value_or(json::write(f->files)));
}

// Works in two locked steps with the delay between them. The request is recorded first, then the
// head is held back without the lock, then the answer is built from the script as it stands by
// that time.
runtime::task<http::response> on_download(std::shared_ptr<fake_peer> f, http::request& req) {
  auto body = co_await req.read_body();
  std::chrono::milliseconds delay;
  {
    std::lock_guard g(f->m);
    // Counted before the head delay, so a test can see that the request has arrived while the
    // client still waits for the answer. The cancellation test depends on that.
    ++f->download_requests;
    if (body) f->download_form = *body;
    f->download_content_type = std::string(req.header("content-type").value_or(""));
    // header() gives a view, so the text is copied into a string that fake_peer can keep after the
    // request is gone.
    auto copy = [&](std::string_view name) -> std::optional<std::string> {
      auto v = req.header(name);
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    f->integrity = copy("x-zelk-integrity");
    f->range = copy("range");
    f->if_match = copy("if-match");
    delay = f->head_delay;
  }
  if (delay.count() > 0) co_await runtime::sleep_for(delay);
  std::lock_guard g(f->m);
  // 206 goes on to a complete, well-formed answer, so that a client refusing it can be doing so
  // for the status alone.
  if (f->status != 200 && f->status != 206) co_return http::text_response(f->status, "File is no longer shared");
  http::response res;
  res.status = f->status;
  res.content_type = "application/octet-stream";
  // Without a scripted digest the header is computed from the bytes being served, so altering data
  // alone still gives a matching pair. A mismatch needs digest to be set as well.
  if (!f->omit_digest)
    res.headers.emplace_back("X-Zelk-Sha256", f->digest.value_or(zelk::platform::sha256_hex(f->data)));
  // The initialisers are positional and must follow the field order of body_script. The copy is
  // made while the lock is held, since the body is sent after this function has returned and
  // released it.
  auto b = std::make_shared<body_script>(
      body_script{f, f->data, 0, f->stall_at, f->end_at, f->stall_for, f->before_piece});
  // The lambda owns the script for as long as the stream lives and hands a shared pointer to
  // next_piece, whose coroutine frame then keeps it alive across the stall.
  res.stream = [b](std::span<char> out) { return next_piece(b, out); };
  res.stream_length = f->declared.value_or(f->data.size());
  co_return res;
}

std::shared_ptr<http::router> peer_routes(std::shared_ptr<fake_peer> f) {
  auto r = std::make_shared<http::router>();
  r->add(http::method::post, "/files", small_body_limit, [f](http::request& q) { return on_files(f, q); });
  r->add(http::method::post, "/download", small_body_limit, [f](http::request& q) { return on_download(f, q); });
  return r;
}

// Made once and then shared by the tests of this process. The server presents this identity and
// SetUp pins its fingerprint, so two calls must give the same one.
const conn::desktop_identity& server_identity() {
  static const conn::desktop_identity identity = [] {
    auto made = conn::generate_desktop_identity();
    if (!made) ADD_FAILURE() << made.error_text();
    return std::move(*made);
  }();
  return identity;
}

// The test's own reader for event payloads. It spells out the JSON member names, so the tests
// check the names that are really sent.
struct progress_seen {
  std::string stage;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  static constexpr std::string_view record_name = "TransferProgress";
  static constexpr auto fields = std::make_tuple(json::field("stage", &progress_seen::stage),
                                                 json::field("transferred", &progress_seen::transferred),
                                                 json::field("total", &progress_seen::total));
};

// Has its own mutex because the sink can be called while the test thread reads or clears the list.
struct event_log {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
};

using zelk::test_support::local_server;

// Each test gets a new temporary folder, a scripted peer behind a real HTTPS server, and a client
// pinned to that server. Usually share() scripts a file, download() runs the whole command, and
// progress() and the folder show what it did.
class peer_client : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zelk-peer-client-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // Only the path is set here. Tests that put something into the folder before a download create
    // it themselves, while the others leave that to the client.
    folder = dir / "Downloads" / "ZELK Transfer";
    events.set_sink([log = &log](std::string_view name, const std::string& payload) {
      std::lock_guard g(log->m);
      log->events.emplace_back(std::string(name), payload);
    });
    conn::peer_connection c;
    c.base_url = server.base_url();
    c.token = session_token;
    c.fingerprint = server_identity().fingerprint;
    c.http_client = std::move(*conn::build_pinned_client(c.fingerprint));
    peers.store(peer_id, c);
  }
  void TearDown() override {
    // The sink holds a pointer into this fixture, so it is detached before the members are
    // destroyed.
    events.set_sink(nullptr);
    // The error is taken and ignored, so that a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Lists one file of the given content under the name and scripts the download to answer it.
  sharing::shared_file_info share(const std::string& name, const std::string& data) {
    sharing::shared_file_info info{uuid::v4().hyphenated(), name, data.size()};
    std::lock_guard g(fake->m);
    // Adds to the list but replaces the data. After two calls both files are listed, yet a
    // download answers with the last content whatever id was asked for.
    fake->files.push_back(info);
    fake->data = data;
    return info;
  }

  // Returned by value with pointers to the fixture's members, so a test can change the idle limit
  // or the folder callback in its copy without affecting other calls.
  sharing::download_services services() {
    return sharing::download_services{&transfers, &peers, &events,
                                      [f = folder]() -> zelk::result<fs::path> { return f; },
                                      sharing::download_options{test_idle}};
  }

  zelk::result<std::string> download(const std::string& file_id, uuid transfer_id = uuid::v4()) {
    return run(sharing::download_peer_file(services(), peer_id, file_id, transfer_id));
  }

  // Turns the command's JSON answer into a struct and passes a failure's text on unchanged, so a
  // test can print one error for either problem.
  zelk::result<sharing::download_result> read_result(const zelk::result<std::string>& answer) {
    if (!answer) return zelk::fail(answer.error_text());
    auto parsed = json::read<sharing::download_result>(*answer);
    if (parsed) return parsed;
    return zelk::fail("unreadable result: " + *answer);
  }

  // A payload that cannot be read is left out, and so shows up as a missing event in the callers'
  // counts.
  std::vector<progress_seen> progress() {
    std::lock_guard g(log.m);
    std::vector<progress_seen> out;
    for (const auto& [name, payload] : log.events) {
      EXPECT_EQ(name, "zelk-download-progress");
      auto read = json::read<progress_seen>(payload);
      if (read) out.push_back(*read);
    }
    return out;
  }

  // Nothing under a final name but what the test put there, and no staging file left.
  void expect_nothing_placed(const std::string& name) {
    EXPECT_FALSE(fs::exists(folder / name)) << name;
    // The staging folder itself may remain, and it may also never have been made when the refusal
    // came early. Both are accepted, but an entry inside it is not.
    if (fs::exists(folder / ".partial")) {
      EXPECT_TRUE(fs::is_empty(folder / ".partial")) << "a staging file was left";
    }
  }

  // A missing file reads as an empty string. Comparing with text that is not empty therefore also
  // proves that the file exists, but for an empty file existence must be checked separately.
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  int downloads_asked() {
    std::lock_guard g(fake->m);
    return fake->download_requests;
  }

  fs::path dir, folder;
  event_log log;
  runtime::event_hub events;
  std::shared_ptr<fake_peer> fake = std::make_shared<fake_peer>();
  // Declared after fake, because members are initialised in declaration order and the routes take
  // the pointer. Destruction runs the other way, so the server goes before the log and the event
  // hub.
  local_server server{peer_routes(fake), server_identity()};
  conn::peer_storage peers{conn::peer_sources{}};
  sharing::active_transfer_registry transfers;
};

// ---- the file list ----

TEST_F(peer_client, the_list_comes_through_the_pinned_client_in_the_peer_order_with_the_session_token) {
  // Listed as b before a, so a client that sorted the names would fail the comparison. The quotes
  // in the second name check that the JSON escaping survives.
  share("b.txt", "bb");
  share("a \"quoted\".txt", "a");
  auto listed = run(sharing::get_peer_files(peers, peer_id));
  ASSERT_TRUE(listed) << listed.error_text();
  std::lock_guard g(fake->m);
  EXPECT_EQ(*listed, json::write(fake->files));
  EXPECT_EQ(fake->files_form, "pairing=" + session_token);
}

TEST_F(peer_client, the_list_refusals_carry_their_texts) {
  struct list_case {
    std::string name;
    unsigned status;
    std::optional<std::string> body;
    std::string error_part;
  };
  // An empty error_part marks the row that must succeed. The oversized body is valid JSON, an
  // empty array padded with spaces to two bytes over the limit, so its size is the only reason to
  // refuse it.
  const std::vector<list_case> cases = {
      {"empty list", 200, "[]", ""},
      {"dropped session", 401, std::nullopt, "HTTP status client error (401 Unauthorized) for url (" },
      {"missing size", 200, R"([{"id":"x","name":"y"}])", "missing field `size`"},
      {"malformed", 200, "[{", "EOF while parsing"},
      {"beyond 16 MiB", 200, "[" + std::string(sharing::peer_files_body_limit, ' ') + "]",
       "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(fake->m);
      fake->files_status = c.status;
      fake->files_body = c.body;
    }
    auto listed = run(sharing::get_peer_files(peers, peer_id));
    if (c.error_part.empty()) {
      ASSERT_TRUE(listed) << listed.error_text();
      EXPECT_EQ(*listed, "[]");
    } else {
      ASSERT_FALSE(listed);
      // Searched for as a part, because the full text can hold the URL, and the server's port is
      // not fixed here.
      EXPECT_NE(listed.error_text().find(c.error_part), std::string::npos) << listed.error_text();
    }
  }
  EXPECT_EQ(run(sharing::get_peer_files(peers, "nobody")).error_text(), "Device is not connected");
}

// ---- the download ----

TEST_F(peer_client, a_download_arrives_byte_identical_with_its_result_events_and_request) {
  // The 17 extra bytes make the length uneven: 48 full pieces of 65536 are 3 MiB, and a short one
  // follows.
  const std::string data = pattern_bytes(3 * 1024 * 1024 + 17);
  auto info = share("report.bin", data);
  const uuid transfer_id = uuid::v4();
  auto got = read_result(download(info.id, transfer_id));
  ASSERT_TRUE(got) << got.error_text();
  EXPECT_EQ(got->name, "report.bin");
  EXPECT_EQ(got->path, (folder / "report.bin").string());
  EXPECT_EQ(got->size, data.size());
  EXPECT_EQ(got->sha256, zelk::platform::sha256_hex(data));
  EXPECT_TRUE(got->verified);
  EXPECT_EQ(read_file(folder / "report.bin"), data);
  // No test file has this name. The call is here for its second check, that the staging folder is
  // empty after a success.
  expect_nothing_placed("none");
  EXPECT_EQ(transfers.size(), 0u) << "the registration is gone once the answer is there";

  {
    std::lock_guard g(fake->m);
    EXPECT_EQ(fake->download_form, "pairing=" + session_token + "&id=" + info.id);
    EXPECT_EQ(fake->download_content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(fake->integrity, std::optional<std::string>("sha256"));
    EXPECT_FALSE(fake->range);
    EXPECT_FALSE(fake->if_match);
    // The command fetches the list once by itself, to find the name and size that belong to the
    // id.
    EXPECT_EQ(fake->file_requests, 1);
  }
  auto events = progress();
  // Six is the least possible: preparing, downloading at 0, downloading at the full size,
  // verifying, saving and completed. The number of reports in between is not fixed, so the checks
  // count from the front and from the back.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front().stage, "preparing");
  EXPECT_EQ(events.front().transferred, 0u);
  EXPECT_EQ(events[1].stage, "downloading");
  EXPECT_EQ(events[1].transferred, 0u);
  const auto n = events.size();
  EXPECT_EQ(events[n - 4].stage, "downloading");
  EXPECT_EQ(events[n - 4].transferred, data.size()) << "one forced report with the final count";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[n - 3 + i].stage, std::vector<std::string>({"verifying", "saving", "completed"})[i]);
    EXPECT_EQ(events[n - 3 + i].transferred, data.size());
  }
  for (const auto& e : events) EXPECT_EQ(e.total, data.size());
}

TEST_F(peer_client, an_empty_file_downloads_with_the_empty_digest) {
  auto info = share("empty.txt", "");
  auto got = read_result(download(info.id));
  ASSERT_TRUE(got) << got.error_text();
  EXPECT_EQ(got->size, 0u);
  // Written out and not computed, since sha256_hex also makes the header here and a mistake in it
  // would match itself.
  EXPECT_EQ(got->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Needed because read_file gives the same empty string for a missing file.
  EXPECT_TRUE(fs::exists(folder / "empty.txt"));
}

TEST_F(peer_client, an_upper_case_digest_is_compared_after_lower_casing) {
  const std::string data = "hello";
  auto info = share("h.txt", data);
  std::string upper = zelk::platform::sha256_hex(data);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fake->digest = upper;
  auto got = read_result(download(info.id));
  ASSERT_TRUE(got) << got.error_text();
  EXPECT_EQ(got->sha256, zelk::platform::sha256_hex(data));
}

// Every answer but exactly 200 with an exact length, the listed size and a readable digest is refused before
// any staging file exists, and no later event is sent.
TEST_F(peer_client, answers_refused_at_the_head_leave_nothing_behind) {
  const std::string data = pattern_bytes(1000);
  struct head_case {
    std::string name;
    std::function<void(fake_peer&)> script;
    std::string error;
  };
  // The rows separate near misses. The unreadable digest has the right length of 64 bytes, but two
  // of them are not ASCII, and it counts as missing. 63 characters, or 64 with a "g", count as
  // invalid. The other length is 999 against the 1000 listed.
  const std::vector<head_case> cases = {
      {"404", [](fake_peer& f) { f.status = 404; }, "Download failed: 404 Not Found"},
      {"401", [](fake_peer& f) { f.status = 401; }, "Download failed: 401 Unauthorized"},
      {"206", [](fake_peer& f) { f.status = 206; }, "Download failed: 206 Partial Content"},
      {"412", [](fake_peer& f) { f.status = 412; }, "Download failed: 412 Precondition Failed"},
      {"other length", [](fake_peer& f) { f.declared = 999; }, "Unexpected file size"},
      {"no digest", [](fake_peer& f) { f.omit_digest = true; }, "Missing SHA-256 checksum"},
      {"unreadable digest", [](fake_peer& f) { f.digest = std::string(62, 'a') + "\xc3\xa9"; },
       "Missing SHA-256 checksum"},
      {"short digest", [](fake_peer& f) { f.digest = std::string(63, 'a'); }, "Invalid SHA-256 checksum"},
      {"not hex", [](fake_peer& f) { f.digest = std::string(63, 'a') + "g"; }, "Invalid SHA-256 checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(fake->m);
      // The script outlives a round, so it is reset first. share() then sets the list and data,
      // and the row's own change is applied last.
      fake->files.clear();
      fake->status = 200;
      fake->declared.reset();
      fake->digest.reset();
      fake->omit_digest = false;
    }
    auto info = share("f.bin", data);
    {
      std::lock_guard g(fake->m);
      c.script(*fake);
    }
    {
      std::lock_guard g(log.m);
      log.events.clear();
    }
    auto got = download(info.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error_text(), c.error);
    expect_nothing_placed("f.bin");
    auto events = progress();
    // The one event is sent before the head is judged, so a refusal shows exactly "preparing" and
    // nothing after it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].stage, "preparing");
  }
}

TEST_F(peer_client, one_wrong_byte_fails_verification_and_places_nothing) {
  std::string data = pattern_bytes(300000);
  auto info = share("w.bin", data);
  std::string listed_digest = zelk::platform::sha256_hex(data);
  // Flips a single bit and keeps the length, so the size checks pass and only the digest can
  // reveal the change.
  data[123456] ^= 1;
  {
    std::lock_guard g(fake->m);
    fake->data = data;
    // Must be set: otherwise on_download would compute the header from the altered bytes and the
    // download would verify.
    fake->digest = listed_digest;
  }
  auto got = download(info.id);
  EXPECT_EQ(got.error_text(), "SHA-256 verification failed");
  expect_nothing_placed("w.bin");
}

TEST_F(peer_client, a_body_that_ends_early_is_an_incomplete_download) {
  auto info = share("short.bin", pattern_bytes(500000));
  // The declared length stays 500000, so the head is accepted and the shortfall appears only when
  // the body ends.
  fake->end_at = 200000;
  auto got = download(info.id);
  EXPECT_EQ(got.error_text(), "Incomplete download");
  expect_nothing_placed("short.bin");
}

// The peer hashes the whole file before it answers: no limit applies to the wait for the head.
TEST_F(peer_client, a_slow_head_is_waited_for_but_a_stalled_body_times_out) {
  auto info = share("slow.bin", pattern_bytes(400000));
  fake->head_delay = test_idle * 3;
  auto got = download(info.id);
  ASSERT_TRUE(got) << got.error_text();

  // The first download placed this file, and the second would otherwise be refused because the
  // name is taken.
  fs::remove(folder / "slow.bin");
  {
    std::lock_guard g(fake->m);
    fake->head_delay = 0ms;
    fake->stall_at = 100000;
    fake->stall_for = test_idle * 5;
  }
  auto started = clock_type::now();
  auto stalled = download(info.id);
  EXPECT_EQ(stalled.error_text(), "Download idle timeout");
  // The stall lasts 2000 ms and the bound is 1600 ms, so a client that merely waited for the peer
  // to go on would fail here.
  EXPECT_LT(clock_type::now() - started, test_idle * 4);
  expect_nothing_placed("slow.bin");
}

TEST_F(peer_client, names_that_are_unsafe_or_taken_are_refused_before_any_download_request) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "taken.txt") << "mine";
  struct name_case {
    std::string name;
    std::uint64_t size;
    std::string error;
  };
  // The names fail on their own, whatever the size. The last row has a good name and is one byte
  // above 100,000,000,000.
  const std::vector<name_case> cases = {
      {"taken.txt", 4, "Destination already exists"},
      {"CON.txt", 4, "Unsafe remote filename"},
      {"a:b.txt", 4, "Unsafe remote filename"},
      {"ends.", 4, "Unsafe remote filename"},
      {"../up.txt", 4, "Unsafe remote filename"},
      {"huge.bin", 100'000'000'001ULL, "Maximum file size is 100 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharing::shared_file_info info{uuid::v4().hyphenated(), c.name, c.size};
    {
      std::lock_guard g(fake->m);
      // Set directly and not through share(), because these sizes have no content behind them and
      // no download is to be answered.
      fake->files = {info};
    }
    {
      std::lock_guard g(log.m);
      log.events.clear();
    }
    auto got = download(info.id);
    EXPECT_EQ(got.error_text(), c.error);
    EXPECT_TRUE(progress().empty()) << "no event before the request";
  }
  EXPECT_EQ(downloads_asked(), 0);
  EXPECT_EQ(read_file(folder / "taken.txt"), "mine");
}

TEST_F(peer_client, a_destination_that_appears_meanwhile_is_not_replaced) {
  auto info = share("race.bin", pattern_bytes(600000));
  const auto target = folder / "race.bin";
  fake->before_piece = [target](std::size_t sent) {
    // At sent == 0 the head has already been accepted, so a check of the name made before the
    // request cannot notice this file. The refusal has to come from the placing step.
    if (sent == 0) std::ofstream(target) << "theirs";
  };
  auto got = download(info.id);
  EXPECT_EQ(got.error_text(), "Destination already exists");
  EXPECT_EQ(read_file(target), "theirs");
  // expect_nothing_placed does not fit here, since the final name does exist with the other
  // content.
  EXPECT_TRUE(fs::is_empty(folder / ".partial"));
}

// ---- cancellation ----

TEST_F(peer_client, cancellation_ends_a_download_promptly_wherever_it_waits) {
  auto info = share("c.bin", pattern_bytes(800000));
  struct cancel_case {
    std::string name;
    std::function<void(fake_peer&)> script;
  };
  const std::vector<cancel_case> cases = {
      {"waiting for the head", [](fake_peer& f) { f.head_delay = 3000ms; }},
      {"waiting for a piece", [](fake_peer& f) { f.stall_at = 300000; f.stall_for = 3000ms; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(fake->m);
      fake->head_delay = 0ms;
      fake->stall_at.reset();
      c.script(*fake);
    }
    // Without an idle limit in play: only the cancellation can end these waits early.
    auto svc = services();
    // Well above the 3000 ms waits scripted in the cases.
    svc.options.idle_limit = 10s;
    const uuid id = uuid::v4();
    // Starts as a failure with its own text, so a command that ended without storing an answer
    // would be noticed.
    auto out_slot = std::make_shared<zelk::result<std::string>>(zelk::fail("unset"));
    auto started = clock_type::now();
    // The coroutine lambda captures nothing. What it needs comes in as parameters, which live in
    // its frame after this temporary lambda is gone.
    auto pending = runtime::spawn([](sharing::download_services s, std::string file_id, uuid tid,
                                     std::shared_ptr<zelk::result<std::string>> out) -> runtime::task<void> {
      *out = co_await sharing::download_peer_file(std::move(s), peer_id, std::move(file_id), tid);
    }(svc, info.id, id, out_slot));
    while (transfers.size() == 0 || downloads_asked() == 0) std::this_thread::sleep_for(5ms);
    // The loop above only proves that the request arrived. This pause lets the second case stream
    // its 300000 bytes and reach the stall.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(sharing::cancel_transfer(transfers, id));
    runtime::block_on(pending.join());
    EXPECT_EQ(out_slot->error_text(), "Transfer cancelled");
    // Below the scripted 3000 ms, so the wait was cut short and did not simply run out.
    EXPECT_LT(clock_type::now() - started, 2000ms);
    EXPECT_EQ(transfers.size(), 0u);
    expect_nothing_placed("c.bin");
    std::lock_guard g(fake->m);
    // Back to zero so that the next round's loop waits for its own request and not the one already
    // counted.
    fake->download_requests = 0;
  }
}

// The peer delivers its last byte only after the transfer was cancelled: the finished body loses to the
// cancellation, and no file appears.
TEST_F(peer_client, a_cancellation_that_meets_the_last_piece_still_wins) {
  const std::string data = pattern_bytes(400000);
  auto info = share("last.bin", data);
  const uuid id = uuid::v4();
  sharing::active_transfer_registry* reg = &transfers;
  // With full pieces of 65536 this first fires at sent = 393216, when 6784 of the 400000 bytes
  // remain. That piece is still delivered after the cancel. The hook may run again later, so the
  // result of cancel is ignored.
  fake->before_piece = [reg, id, size = data.size()](std::size_t sent) {
    if (sent + serve_piece >= size) (void)reg->cancel(id);
  };
  auto got = download(info.id, id);
  EXPECT_EQ(got.error_text(), "Transfer cancelled");
  expect_nothing_placed("last.bin");
}

TEST_F(peer_client, a_token_cancelled_before_the_start_sends_nothing) {
  auto info = share("x.bin", "x");
  runtime::cancel_token cancel;
  cancel.cancel();
  conn::peer_connection peer = *peers.get(peer_id);
  // Calls the inner function directly because it takes the token itself. The command is cancelled
  // through the registry, by transfer id.
  auto got = run(sharing::download_file(peer, info, folder, nullptr, cancel));
  EXPECT_EQ(got.error_text(), "Transfer cancelled");
  EXPECT_EQ(downloads_asked(), 0);
}

// ---- the command around it ----

TEST_F(peer_client, the_command_refuses_in_its_order_and_releases_its_registration) {
  auto info = share("cmd.bin", "data");
  EXPECT_EQ(run(sharing::download_peer_file(services(), "nobody", info.id, uuid::v4())).error_text(),
            "Device is not connected");
  EXPECT_EQ(download("not-an-id").error_text(), "Remote file is no longer shared");
  auto svc = services();
  // Replaced in this copy only. The peer and the file id are both good, so the folder is the one
  // thing left to fail.
  svc.destination_folder = []() -> zelk::result<fs::path> { return zelk::fail("Downloads folder unavailable"); };
  EXPECT_EQ(run(sharing::download_peer_file(svc, peer_id, info.id, uuid::v4())).error_text(),
            "Downloads folder unavailable");
  EXPECT_EQ(transfers.size(), 0u);

  const uuid held_id = uuid::v4();
  // The registration lasts as long as this guard lives, so the same id is still taken when the
  // download below asks for it.
  auto held = transfers.register_transfer(held_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(download(info.id, held_id).error_text(), "Transfer ID already exists");
  std::vector<sharing::active_transfer_guard> more;
  // Starts at 1 because the guard held above takes the first place: 1 + 31 = 32 registrations fill
  // the table. The guards are moved into the vector to keep them alive.
  for (int i = 1; i < 32; ++i) {
    auto g = transfers.register_transfer(uuid::v4());
    ASSERT_TRUE(g);
    more.push_back(std::move(*g));
  }
  int files_before;
  {
    std::lock_guard g(fake->m);
    // Earlier calls in this test already asked for the list, so the check compares with this count
    // and not with zero.
    files_before = fake->file_requests;
  }
  EXPECT_EQ(download(info.id).error_text(), "Too many active transfers");
  std::lock_guard g(fake->m);
  EXPECT_EQ(fake->file_requests, files_before) << "a full table sends nothing";
}

// ---- planted links ----

// Another local user who can write in the receive folder plants links before or during a download: nothing
// outside changes, and the final name is never a link nor anyone else's file.
TEST_F(peer_client, planted_links_never_lead_out_of_the_receive_folder) {
  const fs::path outside = dir / "outside";
  const std::string data = pattern_bytes(3 * 1024 * 1024);
  // The staging file's name, once the download made it.
  auto staged_name = [this] {
    // Looks for up to 200 x 10 ms, about two seconds. The error code makes a folder that does not
    // exist yet count as empty instead of throwing. An empty string means that nothing was found.
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(folder / ".partial", ec)) return e.path().filename().string();
      std::this_thread::sleep_for(10ms);
    }
    return std::string();
  };
  const auto rows = zelk::test_support::staging_link_plants(folder, outside, staged_name);
  auto outside_now = [&] { return zelk::test_support::files_in(outside); };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    fs::create_directories(outside);
    std::ofstream(outside / "victim") << "precious";
    if (r.before) r.before();
    auto info = share("down.bin", data);
    std::mutex m;
    std::map<fs::path, std::string> before;
    if (r.during) {
      // What the meddling itself leaves outside is the baseline; the download may add or change nothing there.
      fake->before_piece = [&, done = false](std::size_t sent) mutable {
        // The hook is called before every piece but acts once, after at least 1 MiB of the 3 MiB
        // has been sent, so that the staging file is in use when the links are planted.
        if (done || sent < 1024 * 1024) return;
        done = true;
        r.during();
        // The hook runs on the server's side while the test thread waits in download(), so the
        // baseline is exchanged under this mutex.
        std::lock_guard g(m);
        before = outside_now();
      };
    } else {
      before = outside_now();
    }
    auto got = download(info.id);
    {
      std::lock_guard g(m);
      EXPECT_EQ(outside_now(), before) << (got ? "downloaded" : got.error_text());
    }
    EXPECT_EQ(read_file(outside / "victim"), "precious");
    // symlink_status does not follow links. A planted link therefore counts as existing, even a
    // dangling one, and then fails the regular-file check. No file at all is an accepted outcome.
    auto placed = fs::symlink_status(folder / "down.bin");
    if (fs::exists(placed)) {
      EXPECT_TRUE(fs::is_regular_file(placed));
      // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of bytes.
      EXPECT_TRUE(read_file(folder / "down.bin") == data) << "only the very file received is placed";
    }
    // The hook refers to locals of this round, so it must not stay in the peer for the next one.
    fake->before_piece = nullptr;
    {
      std::lock_guard g(fake->m);
      fake->files.clear();
    }
    fs::remove_all(folder);
    fs::remove_all(outside);
  }
}

}  // namespace
