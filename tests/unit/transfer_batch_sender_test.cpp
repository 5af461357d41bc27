// The batch sender against a scripted receiver served over HTTPS on loopback: the exact requests and event
// sequence, the checks of the receiver's list, the status and decoding failures a real peer seldom gives,
// and sources that change between hashing and upload.
// Handlers are plain lambdas that call free coroutines: captured state in a coroutine lambda would dangle.
#include "transfer/batch_sender.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/identity.hpp"
#include "connectivity/pairing_client.hpp"
#include "http/server.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "platform/sha256.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "support/local_server.hpp"
#include "transfer/approvals.hpp"
#include "transfer/batch_manifest.hpp"
#include "transfer/batch_routes.hpp"
#include "transfer/services.hpp"

namespace {

namespace conn = zelk::connectivity;
namespace http = zelk::http;
namespace json = zelk::json;
namespace runtime = zelk::runtime;
namespace transfer = zelk::transfer;
namespace fs = std::filesystem;
using zelk::uuid;

constexpr std::uint64_t small_body_limit = 8 * 1024 * 1024;
// Uploads get their own, larger limit, since their bodies are whole files while the other routes
// carry short JSON or nothing.
constexpr std::uint64_t upload_body_limit = 1ULL << 30;
constexpr auto upload_idle = std::chrono::seconds(10);
constexpr std::size_t upload_read_piece = 65536;
const std::string session_token = std::string(63, 'b') + "2";

// An optional can be default-constructed whatever T is, so a result type without a default
// constructor can still be handed over by block_on. The task is taken by value and therefore lives
// in this coroutine's frame while it is awaited.
template <class T>
runtime::task<std::optional<T>> optional_of(runtime::task<T> t) {
  co_return co_await std::move(t);
}
// Blocks the test's thread until the coroutine has finished, then takes the value out of the
// optional, which optional_of has filled by then.
template <class T>
T run(runtime::task<T> t) {
  return *runtime::block_on(optional_of(std::move(t)));
}

struct scripted_answer {
  unsigned status = 200;
  std::string body;
};

// A status from 200 to 299 only selects the JSON answer: the number itself is not passed on. Any
// other status is sent as it stands, with the body as plain text.
http::response answer_with(const scripted_answer& a) {
  if (a.status >= 200 && a.status < 300) return http::json_response(a.body);
  return http::text_response(a.status, a.body);
}

// Only the id and the state vary. Name, size and digest are fixed and do not describe the batch: a
// 30-byte batch is sent successfully although the size here says 0.
std::string approval_json(const uuid& id, std::string_view state) {
  return R"({"id":")" + id.hyphenated() + R"(","name":"Batch","size":0,"sha256":")" + std::string(64, 'a') +
         R"(","state":")" + std::string(state) + R"(","expires_in":100})";
}

// The values are independent, so a script can state a record that contradicts itself, such as
// offset 2 of size 3 with completed true.
std::string status_json(const std::string& id, std::uint64_t offset, std::uint64_t size, bool completed) {
  return R"({"id":")" + id + R"(","offset":)" + std::to_string(offset) + R"(,"size":)" + std::to_string(size) +
         R"(,"completed":)" + (completed ? "true" : "false") + "}";
}

struct upload_seen {
  std::string query;
  // Optional, so that a request without a length can be told from one of length zero.
  std::optional<std::uint64_t> content_length;
  std::string transfer_encoding;
  std::string token;
  std::string data;
};

// The receiving desktop as the batch sender sees it: answers by script and records every request.
struct fake_receiver {
  // The handlers hold m while they use the fields below. It is not recursive, so init_script,
  // upload_script and answer_delay, which are called with m held, must not lock it; after_offer is
  // called without it.
  std::mutex m;
  uuid approval_id = uuid::v4();
  uuid batch_id = uuid::v4();
  // While both answers are unset, the offer is answered "pending" and the first poll "accepted",
  // so a test without a script runs straight through to the upload.
  std::optional<scripted_answer> offer_answer;
  std::optional<scripted_answer> status_answer;
  // Makes the init answer from the offered manifest; unset, the honest answer in manifest order.
  std::function<scripted_answer(const transfer::transfer_manifest&, const transfer::batch_init_response&)> init_script;
  // Answers the upload of the i-th upload request; unset, a completed status of what arrived.
  std::function<std::optional<scripted_answer>(int, const std::string& id, const std::string& data)> upload_script;
  // Runs once the offer has arrived, so after every file was hashed.
  std::function<void()> after_offer;
  // How long an upload whose body is that text waits before it is answered.
  std::function<std::chrono::milliseconds(const std::string& data)> answer_delay;
  // Each upload, once its body is in, waits until this many are in at once or `hold_limit` passes.
  int hold_until_in_flight = 0;
  std::chrono::milliseconds hold_limit{0};
  // Without this latch the first upload to leave would lower in_flight below the mark again, and
  // the others would wait until hold_limit. It stays set until a test clears it, so each table row
  // that holds uploads must reset it.
  bool hold_released = false;  // once that many were in, every held upload goes on
  // in_flight counts uploads whose body is in and whose answer is still due; most_in_flight is its
  // highest value so far.
  int in_flight = 0, most_in_flight = 0;

  int offers = 0, polls = 0, inits = 0;
  std::string offer_body, offer_content_type, init_query;
  std::vector<std::string> tokens;
  // The unaltered answer to the latest init. It keeps the true ids in manifest order even when
  // init_script sends something else, so tests look up uploads and cancels here.
  transfer::batch_init_response honest;
  std::vector<std::string> cancels;  // the ids of POST /resume/cancel, in order
  std::vector<upload_seen> uploads;  // in the order they arrived, which several in flight leave open

  // The upload of the i-th file of the honest answer; the caller holds m.
  const upload_seen* upload_of(std::size_t i) const {
    // The whole query is compared, so a match also proves that the upload began at offset 0. An
    // upload with any other query is not found and gives null.
    const std::string query = "id=" + honest.files.at(i).id.hyphenated() + "&offset=0";
    for (const auto& up : uploads)
      if (up.query == query) return &up;
    return nullptr;
  }
};

// For "id=7&offset=0" and the key "id" the value starts at index 3 and is cut at the '&', giving
// "7". For the last parameter find returns npos and the rest is taken. A missing key gives an
// empty string.
std::string query_value(std::string_view query, std::string_view key) {
  auto at = query.find(std::string(key) + "=");
  if (at == std::string_view::npos) return {};
  auto value = query.substr(at + key.size() + 1);
  return std::string(value.substr(0, value.find('&')));
}

runtime::task<http::response> on_offer(fake_receiver* f, http::request& req) {
  // The body is awaited before the lock is taken, so the coroutine is never suspended while it
  // holds the mutex.
  auto body = co_await req.read_body();
  scripted_answer a;
  std::function<void()> after;
  {
    std::lock_guard g(f->m);
    ++f->offers;
    f->tokens.emplace_back(req.header("x-zelk-token").value_or(""));
    if (body) f->offer_body = *body;
    f->offer_content_type = std::string(req.header("content-type").value_or(""));
    a = f->offer_answer.value_or(scripted_answer{200, approval_json(f->approval_id, "pending")});
    // Copied under the lock and called after it is released, so the hook may take its time or lock
    // m itself.
    after = f->after_offer;
  }
  // Runs before the answer goes out: whatever it does to the source files is done before the
  // sender can learn of the approval and start uploading.
  if (after) after();
  co_return answer_with(a);
}

// Every poll gets the same answer until a test changes status_answer. Nothing is awaited here, so
// the lock can be held to the end.
runtime::task<http::response> on_status(fake_receiver* f, http::request& req) {
  std::lock_guard g(f->m);
  ++f->polls;
  f->tokens.emplace_back(req.header("x-zelk-token").value_or(""));
  co_return answer_with(f->status_answer.value_or(scripted_answer{200, approval_json(f->approval_id, "accepted")}));
}

// Builds the file list from the stored offer body, so it relies on on_offer having run before it
// in the same batch.
runtime::task<http::response> on_init(fake_receiver* f, http::request& req) {
  std::lock_guard g(f->m);
  ++f->inits;
  f->tokens.emplace_back(req.header("x-zelk-token").value_or(""));
  f->init_query = std::string(req.query());
  auto read = json::read<transfer::transfer_manifest>(f->offer_body);
  auto manifest = read.value();
  // Cleared each time, because tests send several batches through one receiver. Every init hands
  // out new file ids, and ids from an earlier batch no longer match anything in honest.
  f->honest = {};
  f->honest.batch_id = f->batch_id;
  for (const auto& file : manifest.files) {
    f->honest.files.push_back(transfer::remote_file{uuid::v4(), file.relative_path, file.size});
    f->honest.total_size += file.size;
  }
  // The script receives the honest answer as a constant and returns its own, so an altered list
  // never changes what the tests compare with.
  if (f->init_script) co_return answer_with(f->init_script(manifest, f->honest));
  co_return http::json_response(json::write(f->honest));
}

// Takes in the whole body first, then counts the upload as in flight, holds it, delays it, records
// it and answers. Tests control overlap through the hold and the order of answers through the
// delay.
runtime::task<http::response> on_upload(fake_receiver* f, http::request& req) {
  upload_seen seen;
  std::vector<char> buffer(upload_read_piece);
  for (;;) {
    auto piece = co_await req.read_some(buffer, upload_idle);
    // A broken body is answered without being recorded or counted, so in_flight stays balanced.
    if (!piece) co_return http::text_response(400, "Connection interrupted");
    if (*piece == 0) break;
    seen.data.append(buffer.data(), *piece);
  }
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard g(f->m);
    // The count is raised first and the peak taken from the raised value, so a single upload
    // already gives a peak of 1.
    f->most_in_flight = std::max(f->most_in_flight, ++f->in_flight);
    if (f->answer_delay) delay = f->answer_delay(seen.data);
  }
  const auto held_since = std::chrono::steady_clock::now();
  // Polls in short steps with the lock released between them; holding it would keep the very
  // uploads it waits for from being counted. With hold_until_in_flight at 0 the first pass ends
  // the loop.
  for (;;) {
    {
      std::lock_guard g(f->m);
      if (f->in_flight >= f->hold_until_in_flight) f->hold_released = true;
      if (f->hold_released || std::chrono::steady_clock::now() - held_since >= f->hold_limit) break;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
  // The delay starts after the hold, so once all uploads are released together their delays alone
  // decide who is answered first.
  if (delay.count() > 0) co_await runtime::sleep_for(delay);
  std::lock_guard g(f->m);
  // Lowered before the answer is sent, so an upload that the sender starts on receiving this
  // answer is not counted as overlapping with it.
  --f->in_flight;
  seen.query = std::string(req.query());
  seen.content_length = req.content_length();
  seen.transfer_encoding = std::string(req.header("transfer-encoding").value_or(""));
  seen.token = std::string(req.header("x-zelk-token").value_or(""));
  auto id = query_value(seen.query, "id");
  // The position among the uploads recorded since the test last cleared the list. Recording comes
  // after hold and delay, so with several in flight it does not tell which file this is; scripts
  // look at the data instead.
  int index = static_cast<int>(f->uploads.size());
  f->uploads.push_back(seen);
  if (f->upload_script) {
    if (auto a = f->upload_script(index, id, seen.data)) co_return answer_with(*a);
  }
  // Offset and size both repeat the number of bytes that arrived, so a truncated body would be
  // reported with its short size.
  co_return http::json_response(status_json(id, seen.data.size(), seen.data.size(), true));
}

runtime::task<http::response> on_cancel(fake_receiver* f, http::request& req) {
  std::lock_guard g(f->m);
  f->tokens.emplace_back(req.header("x-zelk-token").value_or(""));
  f->cancels.push_back(query_value(req.query(), "id"));
  co_return http::status_response(204);
}

// The handlers keep only the pointer, which they pass on as a coroutine argument, so the receiver
// has to outlive the server that uses these routes.
std::shared_ptr<http::router> receiver_routes(fake_receiver* f) {
  auto r = std::make_shared<http::router>();
  r->add(http::method::post, "/batch/request", small_body_limit, [f](http::request& q) { return on_offer(f, q); });
  r->add(http::method::get, "/transfer/status", small_body_limit, [f](http::request& q) { return on_status(f, q); });
  r->add(http::method::post, "/batch/init", small_body_limit, [f](http::request& q) { return on_init(f, q); });
  r->add(http::method::post, "/resume/upload", upload_body_limit, [f](http::request& q) { return on_upload(f, q); });
  r->add(http::method::post, "/resume/cancel", small_body_limit, [f](http::request& q) { return on_cancel(f, q); });
  return r;
}

// Made once and shared by all tests. The server presents this identity and peer() pins its
// fingerprint, so both have to come from here or the connection would be refused.
const conn::desktop_identity& server_identity() {
  static const conn::desktop_identity identity = [] {
    auto made = conn::generate_desktop_identity();
    // ADD_FAILURE, because the fatal ASSERT macros return without a value and cannot stand in a
    // lambda that returns one.
    if (!made) ADD_FAILURE() << made.error_text();
    return std::move(*made);
  }();
  return identity;
}

// The event payload as the tests read it back. The strings in fields are the JSON keys, so
// renaming a key in the payload breaks the reading here.
struct batch_event {
  std::string stage;
  std::string filename;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t transferred = 0;
  std::uint64_t total_size = 0;
  double percentage = 0;
  static constexpr std::string_view record_name = "BatchProgress";
  static constexpr auto fields = std::make_tuple(
      json::field("stage", &batch_event::stage), json::field("filename", &batch_event::filename),
      json::field("completed_files", &batch_event::completed_files),
      json::field("total_files", &batch_event::total_files), json::field("transferred", &batch_event::transferred),
      json::field("total_size", &batch_event::total_size), json::field("percentage", &batch_event::percentage));
};

// (stage, filename, completed_files, transferred), as the events are written down in the table below.
using short_event = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>;

// Runs the real sender against the fake receiver and collects its events. A test sets the script,
// calls send or error_of, then compares the events and what the receiver recorded. It must not
// hold fake.m during the send, since the handlers need it.
class batch_sender : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-batch-sender-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // The sink appends name and payload in the order of the calls; parsing waits until progress(),
    // so a malformed payload is reported in the test body.
    stores.events.set_sink([this](std::string_view name, const std::string& payload) {
      std::lock_guard g(events_m);
      events.emplace_back(std::string(name), payload);
    });
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string write_file(const std::string& rel, const std::string& data) {
    auto p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  std::string at(const std::string& rel) const { return (dir / rel).string(); }

  // Describes the connection directly, without any pairing, and builds a new pinned client at each
  // call.
  conn::peer_connection peer() {
    conn::peer_connection c;
    c.base_url = server.base_url();
    c.token = session_token;
    c.fingerprint = server_identity().fingerprint;
    c.http_client = std::move(*conn::build_pinned_client(c.fingerprint));
    return c;
  }

  zelk::result<transfer::send_batch_result> send(std::vector<std::string> paths) {
    return run(transfer::send_batch(stores, peer(), std::move(paths)));
  }

  // Like send, but reduces the outcome to one text; a batch that went through gives "<sent>",
  // which tables can list as an expected value.
  std::string error_of(std::vector<std::string> paths) {
    auto sent = send(std::move(paths));
    return sent ? "<sent>" : sent.error_text();
  }

  // Parses the events in order and checks the name of each on the way. A payload that cannot be
  // read fails the test and is left out instead of being dereferenced. It locks events_m, so the
  // caller must not hold it.
  std::vector<batch_event> progress() {
    std::lock_guard g(events_m);
    std::vector<batch_event> out;
    for (const auto& [name, payload] : events) {
      EXPECT_EQ(name, "zelk-batch-progress");
      auto read = json::read<batch_event>(payload);
      const batch_event* seen = read ? &*read : nullptr;
      EXPECT_NE(seen, nullptr) << payload;
      if (seen) out.push_back(*seen);
    }
    return out;
  }
  // Drops the totals and the percentage, which keeps the expected tables short; tests that care
  // about those use progress().
  std::vector<short_event> short_progress() {
    std::vector<short_event> out;
    for (const auto& e : progress()) out.emplace_back(e.stage, e.filename, e.completed_files, e.transferred);
    return out;
  }
  void clear_events() {
    std::lock_guard g(events_m);
    events.clear();
  }

  std::string url(std::string_view path) const { return server.base_url() + std::string(path); }

  fs::path dir;
  // events_m and events stand before stores, whose event sink uses them. Members are destroyed in
  // reverse order, so they outlive it.
  std::mutex events_m;
  std::vector<std::pair<std::string, std::string>> events;
  conn::services connectivity;
  transfer::services stores{connectivity};
  // Has to stay above server: its handlers point to fake, and this order destroys the server
  // first.
  fake_receiver fake;
  zelk::test_support::local_server server{receiver_routes(&fake), server_identity()};
};

TEST_F(batch_sender, two_files_give_the_exact_requests_events_and_result) {
  const std::string a(10, 'a'), b(20, 'b');
  write_file("sel/a.txt", a);
  write_file("sel/b.txt", b);
  // The paths are given in reverse; the expected events and the manifest start with a.txt because
  // the scan sorts them.
  auto sent = send({at("sel/b.txt"), at("sel/a.txt")});
  ASSERT_TRUE(sent) << sent.error_text();

  // completed_files counts hashed files first and starts again at 0 with the approval. Each upload
  // gives three events: before its bytes, after them, and once it is verified. For b.txt these are
  // (1, 10), (1, 30) and (2, 30), as the 10 bytes of a.txt stay in the sum.
  std::vector<short_event> expected = {
      {"hashing", "a.txt", 0, 0},   {"hashing", "b.txt", 1, 0},   {"approval", "", 0, 0},
      {"initializing", "", 0, 0},   {"uploading", "a.txt", 0, 0}, {"uploading", "a.txt", 0, 10},
      {"uploading", "a.txt", 1, 10}, {"uploading", "b.txt", 1, 10}, {"uploading", "b.txt", 1, 30},
      {"uploading", "b.txt", 2, 30}, {"completed", "", 2, 30},
  };
  EXPECT_EQ(short_progress(), expected);
  // The totals are known from the scan, so even the first hashing event carries them.
  for (const auto& e : progress()) {
    EXPECT_EQ(e.total_files, 2u);
    EXPECT_EQ(e.total_size, 30u);
  }
  EXPECT_EQ(progress().back().percentage, 100.0);

  EXPECT_EQ(transfer::write_send_batch_result(*sent),
            R"({"batch_id":")" + fake.batch_id.hyphenated() +
                R"(","file_count":2,"folder_count":0,"total_size":30,"verified":true})");

  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.offer_content_type, "application/json");
  // Compared as text, which fixes the order of the keys, the absence of spaces and the digest of
  // each file.
  EXPECT_EQ(fake.offer_body, R"({"files":[{"relative_path":"a.txt","size":10,"sha256":")" +
                                 zelk::platform::sha256_hex(a) + R"("},{"relative_path":"b.txt","size":20,"sha256":")" +
                                 zelk::platform::sha256_hex(b) + R"("}],"directories":[]})");
  // The init names the approval it was granted under; the batch id first appears in the answer to
  // it.
  EXPECT_EQ(fake.init_query, "id=" + fake.approval_id.hyphenated());
  ASSERT_EQ(fake.uploads.size(), 2u);
  // i counts files in manifest order. The uploads may arrive in either order, so each is looked up
  // by its id instead of by its place in the list.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* found = fake.upload_of(i);
    ASSERT_NE(found, nullptr) << i;
    const auto& up = *found;
    EXPECT_EQ(up.content_length, fake.honest.files[i].size);
    EXPECT_EQ(up.transfer_encoding, "") << "never chunked";
    EXPECT_EQ(up.data, i == 0 ? a : b);
  }
  for (const auto& t : fake.tokens) EXPECT_EQ(t, session_token);
  EXPECT_EQ(fake.uploads[0].token, session_token);
}

TEST_F(batch_sender, a_file_of_several_pieces_arrives_whole_with_rising_events) {
  // 786,437 bytes, where the last 5 keep the size from being a multiple of 262,144, so the end of
  // the file is covered too. The changing byte values make lost or shifted bytes visible in the
  // comparison.
  std::string big(3 * 262'144 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file("tree/d/big.bin", big);
  write_file("tree/empty.txt", "");
  // An empty folder: with "tree" and "tree/d" it makes the three folders, and it must be offered
  // although no file leads to it.
  fs::create_directories(dir / "tree/e");
  auto sent = send({at("tree")});
  ASSERT_TRUE(sent) << sent.error_text();
  EXPECT_EQ(sent->file_count, 2u);
  EXPECT_EQ(sent->folder_count, 3u);
  {
    std::lock_guard g(fake.m);
    ASSERT_EQ(fake.uploads.size(), 2u);
    EXPECT_EQ(fake.upload_of(0)->data, big);
    EXPECT_EQ(fake.upload_of(1)->data, "");
    EXPECT_NE(fake.offer_body.find(R"("directories":["tree","tree/d","tree/e"])"), std::string::npos);
  }
  std::uint64_t last = 0;
  std::vector<short_event> empty_file;
  for (const auto& e : progress()) {
    EXPECT_GE(e.transferred, last) << e.stage;
    // Only upload events move the mark. The final "completed" event is still checked against it,
    // so the sum may not drop at the end.
    if (e.stage == "uploading") last = e.transferred;
    // "tree/d/big.bin" sorts before "tree/empty.txt", so the large file is already complete and
    // its bytes are in the sum when the empty one has its turn.
    if (e.stage == "uploading" && e.filename == "tree/empty.txt")
      empty_file.emplace_back(e.stage, e.filename, e.completed_files, e.transferred);
  }
  // A zero-byte file has no body piece: only the events before and after its upload.
  EXPECT_EQ(empty_file, (std::vector<short_event>{{"uploading", "tree/empty.txt", 1, big.size()},
                                                  {"uploading", "tree/empty.txt", 2, big.size()}}));
}

TEST_F(batch_sender, a_selection_of_one_empty_folder_sends_no_upload) {
  fs::create_directories(dir / "only");
  auto sent = send({at("only")});
  ASSERT_TRUE(sent) << sent.error_text();
  EXPECT_EQ(transfer::write_send_batch_result(*sent),
            R"({"batch_id":")" + fake.batch_id.hyphenated() +
                R"(","file_count":0,"folder_count":1,"total_size":0,"verified":true})");
  // Without files there is neither hashing nor uploading, but the receiver is still asked for
  // approval and still initializes the batch.
  EXPECT_EQ(short_progress(), (std::vector<short_event>{
                                  {"approval", "", 0, 0}, {"initializing", "", 0, 0}, {"completed", "", 0, 0}}));
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.offer_body, R"({"files":[],"directories":["only"]})");
  EXPECT_TRUE(fake.uploads.empty());
}

TEST_F(batch_sender, a_receiver_list_in_another_order_is_accepted_and_each_file_goes_to_its_own_id) {
  write_file("s/a.txt", "A");
  write_file("s/b.txt", "BB");
  // Only the answer is reversed; fake.honest keeps the manifest order, so upload_of(0) is still
  // a.txt. Matching the list by position instead of by path would send "A" to the id of b.txt.
  fake.init_script = [](const transfer::transfer_manifest&, const transfer::batch_init_response& honest) {
    auto reversed = honest;
    std::reverse(reversed.files.begin(), reversed.files.end());
    return scripted_answer{200, json::write(reversed)};
  };
  auto sent = send({at("s")});
  ASSERT_TRUE(sent) << sent.error_text();
  std::lock_guard g(fake.m);
  ASSERT_EQ(fake.uploads.size(), 2u);
  ASSERT_NE(fake.upload_of(0), nullptr);
  EXPECT_EQ(fake.upload_of(0)->data, "A");
  ASSERT_NE(fake.upload_of(1), nullptr);
  EXPECT_EQ(fake.upload_of(1)->data, "BB");
}

TEST_F(batch_sender, an_initialisation_that_does_not_match_the_scan_is_refused_before_any_upload) {
  write_file("s/a.txt", std::string(10, 'a'));
  write_file("s/b.txt", std::string(20, 'b'));
  using script = std::function<transfer::batch_init_response(transfer::batch_init_response)>;
  struct row {
    const char* label;
    script change;
    std::string error;
  };
  // Each change breaks one point of a valid answer, so the text shows which check caught it. The
  // first row also lowers the total to 10 and the answer is still refused. Swapping the sizes
  // leaves the total at 30, so only the comparison file by file can notice it.
  std::vector<row> rows = {
      {"one file fewer", [](auto r) { r.files.pop_back(); r.total_size = 10; return r; }, "Invalid remote batch"},
      {"another total", [](auto r) { r.total_size = 31; return r; }, "Invalid remote batch"},
      {"one id twice", [](auto r) { r.files[1].id = r.files[0].id; return r; }, "Duplicate transfer ID"},
      {"one path twice", [](auto r) { r.files[1].relative_path = "s/a.txt"; return r; }, "Duplicate remote file"},
      {"a path in another case", [](auto r) { r.files[1].relative_path = "s/B.txt"; return r; }, "Remote file missing"},
      {"sizes swapped", [](auto r) { std::swap(r.files[0].size, r.files[1].size); return r; }, "Remote size mismatch"},
  };
  for (const auto& r : rows) {
    fake.init_script = [change = r.change](const transfer::transfer_manifest&,
                                           const transfer::batch_init_response& honest) {
      return scripted_answer{200, json::write(change(honest))};
    };
    EXPECT_EQ(error_of({at("s")}), r.error) << r.label;
  }
  std::lock_guard g(fake.m);
  // Checked once after all rows, which is enough because uploads is not cleared between them.
  EXPECT_TRUE(fake.uploads.empty());
}

TEST_F(batch_sender, refusals_and_odd_answers_end_the_batch_with_their_texts) {
  write_file("s/a.txt", "aaa");
  write_file("s/b.txt", "bbb");
  // The approval id is fixed for the life of the receiver, so one URL serves every row.
  const std::string init_url = "/batch/init?id=" + fake.approval_id.hyphenated();
  struct row {
    const char* label;
    std::function<void(fake_receiver&)> script;
    std::string error;
  };
  // A refused offer or init is reported with status and URL, a refused upload with the file's path
  // and status. Where a script fails every upload, the expected text names s/a.txt, the first in
  // scan order, although b.txt may be in flight too.
  std::vector<row> rows = {
      {"offer refused: the text names the status, never the body",
       [](auto& f) { f.offer_answer = scripted_answer{401, "Desktop session required"}; },
       "HTTP status client error (401 Unauthorized) for url (" + url("/batch/request") + ")"},
      {"offer undecodable", [](auto& f) { f.offer_answer = scripted_answer{200, "{}"}; },
       "error decoding response body"},
      {"declined", [](auto& f) { f.status_answer = scripted_answer{200, approval_json(f.approval_id, "declined")}; },
       "Receiver declined the transfer"},
      {"registry full", [](auto& f) { f.init_script = [](auto&, auto&) { return scripted_answer{503, "full"}; }; },
       "HTTP status server error (503 Service Unavailable) for url (" + url(init_url) + ")"},
      {"init undecodable",
       [](auto& f) { f.init_script = [](auto&, auto&) { return scripted_answer{200, R"({"batch_id":1})"}; }; },
       "error decoding response body"},
      {"digest mismatch",
       [](auto& f) {
         // Chosen by content and not by index, since the two uploads can arrive in either order.
         f.upload_script = [](int, auto&, const std::string& data) -> std::optional<scripted_answer> {
           if (data == "bbb") return scripted_answer{422, "SHA-256 verification failed"};
           return std::nullopt;
         };
       },
       "Failed: s/b.txt (422 Unprocessable Entity)"},
      {"a 2xx answer that is no status record",
       [](auto& f) {
         f.upload_script = [](int, auto&, auto&) -> std::optional<scripted_answer> {
           return scripted_answer{299, "{}"};
         };
       },
       "error decoding response body"},
      {"an unknown error status",
       [](auto& f) {
         f.upload_script = [](int, auto&, auto&) -> std::optional<scripted_answer> {
           return scripted_answer{599, "x"};
         };
       },
       "Failed: s/a.txt (599 <unknown status code>)"},
      {"not completed",
       [](auto& f) {
         f.upload_script = [](int, const std::string& id, auto&) -> std::optional<scripted_answer> {
           // Id, offset and size are all right for the three-byte file, so the missing completion
           // alone causes the failure.
           return scripted_answer{200, status_json(id, 3, 3, false)};
         };
       },
       "Verification failed: s/a.txt"},
      {"another id",
       [](auto& f) {
         f.upload_script = [](int, auto&, auto&) -> std::optional<scripted_answer> {
           // A new id, so it cannot equal the one the upload was sent to; the rest of the record
           // is right.
           return scripted_answer{200, status_json(uuid::v4().hyphenated(), 3, 3, true)};
         };
       },
       "Verification failed: s/a.txt"},
      {"short offset",
       [](auto& f) {
         f.upload_script = [](int, const std::string& id, auto&) -> std::optional<scripted_answer> {
           // Completed is true, yet 2 of 3 bytes is not accepted: the sender checks the offset as
           // well as the flag.
           return scripted_answer{200, status_json(id, 2, 3, true)};
         };
       },
       "Verification failed: s/a.txt"},
  };
  for (const auto& r : rows) {
    {
      // Every script is cleared first, so no row inherits the answers of the one before. The block
      // ends before error_of, because the handlers wait for this same mutex.
      std::lock_guard g(fake.m);
      fake.offer_answer.reset();
      fake.status_answer.reset();
      fake.init_script = nullptr;
      fake.upload_script = nullptr;
      r.script(fake);
    }
    clear_events();
    EXPECT_EQ(error_of({at("s")}), r.error) << r.label;
  }
}

// Each change is made to b.txt from after_offer, when both files are hashed and nothing is
// uploaded. a.txt stays as it was and must still go out.
TEST_F(batch_sender, sources_changed_after_hashing_fail_at_their_turn_after_earlier_files_went_out) {
  struct row {
    const char* label;
    std::function<void(const std::string& path)> change;
    std::string error;
  };
  // The file held three bytes when it was hashed, and both the shorter and the longer version are
  // refused. A link, a FIFO and a folder give the same text; only a missing file passes on the
  // system's own message.
  std::vector<row> rows = {
      {"shorter", [](const std::string& p) { std::ofstream(p, std::ios::binary) << "b"; }, "Source file changed"},
      {"longer", [](const std::string& p) { std::ofstream(p, std::ios::binary) << "bbbbbb"; }, "Source file changed"},
      {"now a link",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_symlink("/etc/hostname", p);
       },
       "Source file changed"},
      {"now a FIFO",
       [](const std::string& p) {
         fs::remove(p);
         // A plain blocking open of a FIFO that has no writer would not return, so this row would
         // hang if the sender opened the file that way.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "Source file changed"},
      {"now a folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "Source file changed"},
      {"gone", [](const std::string& p) { fs::remove(p); }, "No such file or directory"},
  };
  for (const auto& r : rows) {
    // The row before may have left a link, a FIFO or a folder in place of b.txt, so the tree is
    // built anew.
    fs::remove_all(dir / "s");
    write_file("s/a.txt", "aaa");
    auto b = write_file("s/b.txt", "bbb");
    {
      std::lock_guard g(fake.m);
      fake.uploads.clear();
      // The hook owns copies of the change and the path, since it runs later, inside the handler.
      fake.after_offer = [change = r.change, b] { change(b); };
    }
    EXPECT_EQ(error_of({at("s")}), r.error) << r.label;
    std::lock_guard g(fake.m);
    ASSERT_EQ(fake.uploads.size(), 1u) << r.label << ": the file before it went out";
    // Nothing of b.txt was received, not even in part.
    EXPECT_EQ(fake.uploads[0].data, "aaa");
  }
}

// The sender never resumes a batch: once a file fails, the receiver is asked to drop that file and every one
// not sent (each holds a partial file there), never one it verified, even one that ended after the failure.
TEST_F(batch_sender, a_failure_part_way_cancels_the_failed_and_unsent_files_only) {
  const std::vector<std::string> four = {"a", "b", "c", "d"};
  // More files than go at once: those after the first batch_uploads_in_flight are not sent yet.
  std::vector<std::string> many, refused_and_unsent = {"f11"};
  // The names f10, f11 and so on all have two digits, so sorting by bytes gives the order of
  // creation. f11 is the second file and is refused; those from index batch_uploads_in_flight on
  // are still waiting at that moment. Together they are the expected cancels, in scan order.
  for (std::size_t i = 0; i < transfer::batch_uploads_in_flight + 4; ++i) {
    many.push_back("f" + std::to_string(10 + i));
    if (i >= transfer::batch_uploads_in_flight) refused_and_unsent.push_back(many.back());
  }
  struct row {
    const char* label;
    std::vector<std::string> files;  // each holds its name three times
    std::function<void(fake_receiver&, const std::string& last_path)> script;
    std::string error;
    std::vector<std::string> cancelled;
  };
  // `all_in`: nothing is answered before that many uploads are in, so none of those is left unsent.
  auto refuse = [](std::string data, int all_in) {
    return [data, all_in](fake_receiver& f, const std::string&) {
      f.hold_until_in_flight = all_in;
      f.hold_released = false;
      // The five seconds are only an upper bound; the hold normally ends as soon as the last
      // expected upload is in.
      f.hold_limit = std::chrono::milliseconds(all_in > 0 ? 5000 : 0);
      f.upload_script = [data](int, auto&, const std::string& d) -> std::optional<scripted_answer> {
        if (d == data) return scripted_answer{422, "SHA-256 verification failed"};
        return std::nullopt;
      };
      // The refused file is answered at once, the others later: files not started by then never are.
      f.answer_delay = [data](const std::string& d) { return std::chrono::milliseconds(d == data ? 0 : 200); };
    };
  };
  // The middle row needs no script for the answers: the source is changed after hashing, so the
  // sender itself finds the error at d.txt, when a, b and c are in flight or done.
  std::vector<row> rows = {
      {"the receiver refuses the second file, the others in flight are verified", four, refuse("bbb", 4),
       "Failed: s/b.txt (422 Unprocessable Entity)", {"b"}},
      // The last file: one after it might not have started when it fails, and would rightly be cancelled too.
      {"the last source changed after hashing", four,
       [](fake_receiver& f, const std::string& c) {
         // One byte instead of three, so the size no longer matches the scan.
         f.after_offer = [c] { std::ofstream(c, std::ios::binary) << "c"; };
       },
       "Source file changed", {"d"}},
      {"files not sent yet when one is refused", many,
       refuse("f11f11f11", static_cast<int>(transfer::batch_uploads_in_flight)),
       "Failed: s/f11.txt (422 Unprocessable Entity)", refused_and_unsent},
  };
  for (const auto& r : rows) {
    fs::remove_all(dir / "s");
    for (const auto& name : r.files) write_file("s/" + name + ".txt", name + name + name);
    {
      // The hold count goes back to 0, so a row that does not set it waits for nothing, whatever
      // hold_limit still holds from the row before.
      std::lock_guard g(fake.m);
      fake.uploads.clear();
      fake.cancels.clear();
      fake.tokens.clear();
      fake.upload_script = nullptr;
      fake.after_offer = nullptr;
      fake.answer_delay = nullptr;
      fake.hold_until_in_flight = 0;
      r.script(fake, at("s/d.txt"));
    }
    EXPECT_EQ(error_of({at("s")}), r.error) << r.label;
    std::lock_guard g(fake.m);
    std::vector<std::string> expected;
    // The ids are new in every batch, so the names are turned into ids only after the send. The
    // vectors are compared in order, so the cancel requests have to follow the scan order as well.
    for (const auto& name : r.cancelled) {
      for (const auto& f : fake.honest.files)
        if (f.relative_path == "s/" + name + ".txt") expected.push_back(f.id.hyphenated());
    }
    EXPECT_EQ(fake.cancels, expected) << r.label;
    for (const auto& t : fake.tokens) EXPECT_EQ(t, session_token);
  }
}

TEST_F(batch_sender, small_files_go_several_at_once_up_to_the_limit_and_large_ones_alone) {
  struct row {
    const char* label;
    int files;
    std::size_t size;
    int expected;
  };
  // Two limits are tested apart. The 16-byte files are stopped by the number in flight. Each large
  // file is one byte over half of the byte budget, so two exceed it: with a budget of 8 they would
  // be 5 + 5 = 10.
  const std::vector<row> rows = {
      {"small files", static_cast<int>(transfer::batch_uploads_in_flight) + 4, 16,
       static_cast<int>(transfer::batch_uploads_in_flight)},
      {"files of more than the bytes in flight", 3, transfer::batch_bytes_in_flight / 2 + 1, 1},
  };
  for (const auto& r : rows) {
    fs::remove_all(dir / "s");
    // Three-digit names keep creation order and sorted order the same, and each file is filled
    // with its own letter, so a mix-up between files would show in the data.
    for (int i = 0; i < r.files; ++i) write_file("s/" + std::to_string(100 + i), std::string(r.size, 'a' + i));
    {
      std::lock_guard g(fake.m);
      fake.uploads.clear();
      fake.most_in_flight = 0;
      // Holding every upload until one more than the limit is in shows both the overlap and its bound.
      fake.hold_until_in_flight = r.expected + 1;
      fake.hold_released = false;
      // The count of one more than the limit should never be reached, so every upload waits out
      // its full hold. Large files go one by one and their waits add up, so theirs is kept short.
      fake.hold_limit = std::chrono::milliseconds(r.expected == 1 ? 150 : 2000);
    }
    auto sent = send({at("s")});
    ASSERT_TRUE(sent) << r.label << ": " << sent.error_text();
    std::lock_guard g(fake.m);
    EXPECT_EQ(fake.most_in_flight, r.expected) << r.label;
    ASSERT_EQ(fake.uploads.size(), static_cast<std::size_t>(r.files)) << r.label;
    for (int i = 0; i < r.files; ++i) EXPECT_EQ(fake.upload_of(i)->data, std::string(r.size, 'a' + i)) << r.label;
  }
}

// Answers that arrive out of order: the events are still those of one file after another, a failure ends
// them where the first failed file in the scan's order stands, and that file's error is the command's.
TEST_F(batch_sender, events_and_errors_keep_the_scan_order_when_later_files_are_answered_first) {
  write_file("s/a.txt", std::string(10, 'a'));
  write_file("s/b.txt", std::string(20, 'b'));
  write_file("s/c.txt", std::string(5, 'c'));
  // What every row has in common: the three hashing events, the two of the setup, and the first
  // file up to its last byte. The event for its verification is missing, because that depends on
  // the answer.
  const std::vector<short_event> head = {
      {"hashing", "s/a.txt", 0, 0}, {"hashing", "s/b.txt", 1, 0}, {"hashing", "s/c.txt", 2, 0},
      {"approval", "", 0, 0},       {"initializing", "", 0, 0},   {"uploading", "s/a.txt", 0, 0},
      {"uploading", "s/a.txt", 0, 10}};
  auto with = [&](std::vector<short_event> tail) {
    auto all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // a.txt is verified and b.txt has been sent but not verified: 10 + 20 = 30 bytes with one
  // completed file.
  const std::vector<short_event> b_sent = {
      {"uploading", "s/a.txt", 1, 10}, {"uploading", "s/b.txt", 1, 10}, {"uploading", "s/b.txt", 1, 30}};
  struct row {
    const char* label;
    std::function<std::optional<scripted_answer>(const std::string& data)> refuse;
    std::string error;
    std::vector<short_event> events;
  };
  auto all_events = with(b_sent);
  // Completes the sequence for a batch that succeeds; the 5 bytes of c.txt bring the sum to 35.
  for (short_event e : std::vector<short_event>{{"uploading", "s/b.txt", 2, 30},
                                                {"uploading", "s/c.txt", 2, 30},
                                                {"uploading", "s/c.txt", 2, 35},
                                                {"uploading", "s/c.txt", 3, 35},
                                                {"completed", "", 3, 35}})
    all_events.push_back(e);
  // In the last row c.txt is refused about 300 ms before a.txt, yet the error is that of a.txt and
  // the events stop at head. The answers for b and c may not show in the events, although b.txt
  // was verified.
  const std::vector<row> rows = {
      {"all verified", [](const std::string&) -> std::optional<scripted_answer> { return std::nullopt; }, "<sent>",
       all_events},
      {"the middle file refused",
       [](const std::string& d) -> std::optional<scripted_answer> {
         if (d[0] == 'b') return scripted_answer{422, "SHA-256 verification failed"};
         return std::nullopt;
       },
       "Failed: s/b.txt (422 Unprocessable Entity)", with(b_sent)},
      {"the first file refused last, a later one refused first",
       [](const std::string& d) -> std::optional<scripted_answer> {
         if (d[0] == 'a') return scripted_answer{500, "Disk full"};
         if (d[0] == 'c') return scripted_answer{409, "Destination exists"};
         return std::nullopt;
       },
       "Failed: s/a.txt (500 Internal Server Error)", head},
  };
  for (const auto& r : rows) {
    {
      std::lock_guard g(fake.m);
      fake.uploads.clear();
      // Nothing is answered before all three are in; then the first file last, the others at once.
      fake.hold_until_in_flight = 3;
      fake.hold_limit = std::chrono::milliseconds(5000);
      fake.hold_released = false;
      fake.answer_delay = [](const std::string& d) { return std::chrono::milliseconds(d[0] == 'a' ? 300 : 0); };
      // Each script owns a copy of the row's function and ignores the index, which depends on the
      // order of answering.
      fake.upload_script = [refuse = r.refuse](int, auto&, const std::string& d) { return refuse(d); };
    }
    clear_events();
    EXPECT_EQ(error_of({at("s")}), r.error) << r.label;
    EXPECT_EQ(short_progress(), r.events) << r.label;
    std::lock_guard g(fake.m);
    // A failure does not take back uploads already on their way; the receiver still gets all three
    // bodies.
    EXPECT_EQ(fake.uploads.size(), 3u) << r.label << ": the files in flight were all sent";
  }
}

TEST_F(batch_sender, limits_and_scan_refusals_stop_before_any_request) {
  // One file above the limit. They are empty, so the number alone is the reason for the refusal.
  for (int i = 0; i < 1025; ++i) write_file("many/" + std::to_string(i), "");
  fs::create_directories(dir / "l");
  fs::create_symlink("/etc/hostname", dir / "l/link");
  EXPECT_EQ(error_of({at("many")}), "Maximum 1024 files per batch");
  EXPECT_EQ(error_of({}), "No files or folders selected");
  EXPECT_EQ(error_of({at("l")}), "Symbolic links are unsupported: " + at("l/link"));
  // Not even a hashing event appears, so these checks come before any file is read for its digest.
  EXPECT_TRUE(progress().empty());
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.offers, 0);
}

TEST_F(batch_sender, exactly_1024_files_pass_the_limit_and_are_offered) {
  for (int i = 0; i < 1024; ++i) write_file("many/" + std::to_string(i), std::to_string(i));
  // Refusing the offer keeps the test to the limit: what follows is covered above and end to end.
  fake.offer_answer = scripted_answer{503, "busy"};
  EXPECT_EQ(error_of({at("many")}),
            "HTTP status server error (503 Service Unavailable) for url (" + url("/batch/request") + ")");
  std::lock_guard g(fake.m);
  EXPECT_EQ(fake.offers, 1);
  auto offered = json::read<transfer::transfer_manifest>(fake.offer_body);
  ASSERT_TRUE(offered.ok()) << offered.error_text();
  // The offer is parsed back to show that all 1024 files are in it and the list was not cut at the
  // limit.
  EXPECT_EQ(offered->files.size(), 1024u);
}

TEST_F(batch_sender, a_device_that_is_not_connected_is_refused) {
  // Goes through the lookup of a connected device, which send() skips. The path "x" does not exist
  // either, yet the error is about the device, so that check comes before the scan.
  auto sent = run(transfer::send_peer_batch(stores, "no-such-device", {at("x")}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error_text(), "Device is not connected");
}

}  // namespace
