// Batch offer and initialisation against a temporary Downloads folder and a hand-driven clock: check order,
// the shared per-session limit, one-time use of the approval, capacity, the folder tree and its clean-up.
#include "transfer/batch_routes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "connectivity/services.hpp"
#include "platform/beneath.hpp"
#include "platform/sha256.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_request.hpp"
#include "transfer/batch_manifest.hpp"
#include "transfer/file_names.hpp"
#include "transfer/services.hpp"
#include "transfer/upload_receive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::uuid;
using zelk::connectivity::session_kind;
using zelk::test_support::fake_request;
using namespace zelk::transfer;

const std::string hex_a(64, 'a');
// Capital letters make it visible where a digest keeps its case, as in the approval, and where it
// is lowered, as in the transfer entry.
const std::string hex_upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// Size has no default here because the route tests check totals and upload lengths against it.
manifest_file file(std::string path, std::uint64_t size, std::string sha = hex_a) {
  manifest_file f;
  f.relative_path = std::move(path);
  f.size = size;
  f.sha256 = std::move(sha);
  return f;
}

transfer_manifest manifest(std::vector<manifest_file> files, std::vector<std::string> dirs) {
  transfer_manifest m;
  m.files = std::move(files);
  m.directories = std::move(dirs);
  return m;
}

// A file that cannot be opened reads as an empty string. Inside this namespace the name hides the
// system call, which is why the last test writes ::read.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder under /tmp, or the empty path when none could be made.
fs::path make_temporary_folder() {
  // mkdtemp overwrites the six X's in place, so this must be a writable array, and the path may be
  // taken from it only after the call.
  char tmpl[] = "/tmp/zelk-batch-routes-test-XXXXXX";
  if (!::mkdtemp(tmpl)) return {};
  return tmpl;
}

// GoogleTest builds a new fixture for each test, so folder, sessions, approvals and transfers
// start fresh. The helpers call the route handlers directly with a fake request and run them to
// completion, without a server or a socket.
class BatchRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    // With an empty path, base would be the relative "ZELK Transfer" and the tests would write
    // into the working directory. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(downloads.empty());
    // Two desktop sessions tell the owner of an approval from a stranger with equal rights; the
    // browser session is of the kind the batch routes refuse.
    desktop = issue(session_kind::desktop);
    other = issue(session_kind::desktop);
    browser = issue(session_kind::browser);
  }
  void TearDown() override {
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(downloads, ec);
  }

  std::string issue(session_kind kind) {
    auto t = conn.sessions.issue(kind);
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  // Offers a batch with a raw body, so malformed JSON and wrong content types can be sent too. An
  // empty token leaves the header out altogether, which is not the same as sending it empty.
  zelk::http::response request(const std::string& token, const std::string& body,
                               std::string content_type = "application/json") {
    fake_request req(body, std::move(content_type));
    if (!token.empty()) req.headers["x-zelk-token"] = token;
    return zelk::runtime::block_on(handle_batch_request(req, stores));
  }
  zelk::http::response request(const std::string& token, const transfer_manifest& m) {
    return request(token, write_manifest(m));
  }

  // Takes the query as raw text so that missing and malformed ids can be tried. The fixture's
  // options are passed as they stand at the call, so a test must change them beforehand.
  zelk::http::response init_query(const std::string& token, const std::string& query) {
    fake_request req;
    req.query_text = query;
    if (!token.empty()) req.headers["x-zelk-token"] = token;
    return zelk::runtime::block_on(initialize_batch(req, stores, options));
  }
  zelk::http::response init(const std::string& token, const uuid& id) {
    return init_query(token, "id=" + id.hyphenated());
  }

  // A batch approval stored directly, as POST /batch/request and the user's answer leave it.
  uuid approve(const transfer_manifest& m, approval_state state = approval_state::accepted,
               std::string token = {}) {
    auto id = uuid::v4();
    approval_entry e;
    // A default argument cannot name the member desktop, so an empty token stands for it.
    e.owner_token = token.empty() ? desktop : token;
    e.name = batch_approval_name(m.files.size(), m.directories.size());
    // The approval's size stays unset. Initialisation still answers the right total in the tests
    // below, so that total is not taken from this field.
    e.sha256 = manifest_digest(m);
    e.manifest = m;
    // Stamped from the hand-driven clock; moving now forward is what ages the approval.
    e.created = now;
    e.state = state;
    // Stored past the offer route, so neither the manifest rules nor the per-session limit apply
    // and a test can store what the route would refuse. The lock lasts only for this statement.
    approvals.lock().insert_approval(id, e);
    return id;
  }

  // The pointer is compared while the temporary lock still lives, and it must not be kept beyond
  // this expression.
  bool approval_held(const uuid& id) { return approvals.lock().find(id) != nullptr; }

  // Takes the registry's lock itself, so it must not be called by a test that already holds that
  // lock.
  std::size_t registry_size() {
    auto guard = zelk::runtime::block_on(transfers.mutex().lock());
    return transfers.size();
  }

  // Batch folders under the base folder.
  std::vector<fs::path> batch_folders() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code, a base folder that does not exist yet yields an empty range and no
    // exception, so "no base" counts as "no batches".
    for (auto& e : fs::directory_iterator(base, ec))
      if (e.path().filename().string().starts_with("Batch-")) out.push_back(e.path());
    return out;
  }

  // The order of these members matters, because they are initialised from top to bottom: base and
  // stores need downloads, stores needs conn, and the two references need stores.
  fs::path downloads = make_temporary_folder();
  fs::path base = downloads / "ZELK Transfer";
  std::string desktop, other, browser;
  // Starts at the real time but moves only when a test adds to it, so no test has to wait for an
  // expiry.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  zelk::connectivity::services conn;
  // The lambda reads now at each call, so a change made by the test reaches the routes at once.
  services stores{conn, service_options{.clock = [this] { return now; }, .downloads_folder = downloads}};
  approval_registry& approvals = stores.approvals;
  transfer_registry& transfers = stores.transfers;
  // Left at its defaults except where a test replaces the step that creates partial files.
  batch_init_options options;

  // Initialises an accepted batch of the manifest; answers what the sender learns.
  batch_init_response initialised(const transfer_manifest& m) {
    auto res = init(desktop, approve(m));
    EXPECT_EQ(res.status, 200u) << res.body;
    auto answer = read_batch_init_response(res.body);
    EXPECT_TRUE(answer.ok());
    // After a failure the caller gets an empty response, so tests check the number of files before
    // they index into it.
    return answer.ok() ? *answer : batch_init_response{};
  }
  // One file's upload from `offset` on, as the batch sender sends it.
  zelk::http::response upload(const remote_file& f, const std::string& data, std::uint64_t offset = 0) {
    fake_request req;
    req.query_text = "id=" + f.id.hyphenated() + "&offset=" + std::to_string(offset);
    req.headers["x-zelk-token"] = desktop;
    // The body starts at the offset named in the query. With data of 20 bytes and offset 5, the
    // last 15 are sent. An offset beyond the data makes substr throw.
    req.stream = data.substr(static_cast<std::size_t>(offset));
    return zelk::runtime::block_on(handle_resume_upload(req, stores));
  }
};

// Each row carries a single fault and so pins that rule's status and text. Which check comes first
// shows in the next test, where requests with several faults still answer 401.
TEST_F(BatchRoutesTest, RequestRefusalsFollowTheCheckOrder) {
  const auto good = write_manifest(manifest({file("a.txt", 1)}, {}));
  // Only the start of the text is compared, because the JSON messages go on with details of the
  // parser's own.
  struct row {
    std::string token;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text_prefix;
  };
  std::vector<row> rows = {
      {desktop, good, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {desktop, "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {desktop, R"({"files":[]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `directories`"},
      {desktop, R"({"files":[{"relative_path":"a","size":1}],"directories":[]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `sha256`"},
      {"", good, "application/json", 401, "Desktop session required"},
      {browser, good, "application/json", 401, "Desktop session required"},
      {desktop, R"({"files":[],"directories":[]})", "application/json", 400, "Invalid batch entry count"},
      {desktop, write_manifest(manifest({file("a/b", 1)}, {})), "application/json", 400, "Missing parent directory"},
  };
  for (const auto& r : rows) {
    auto res = request(r.token, r.body, r.content_type);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_TRUE(res.body.starts_with(r.text_prefix)) << res.body;
  }
  // Checked once after the loop, so a single refusal that left an approval behind would show here.
  EXPECT_EQ(approvals.lock().size(), 0u) << "no refusal stores anything";
}

TEST_F(BatchRoutesTest, RequestWithoutDesktopSessionIsRefusedBeforeItsBodyIsRead) {
  // Whatever the body, a caller without a desktop session hears 401 and nothing of the body is read.
  struct row {
    std::string token;
    std::string body;
    std::string content_type;
  };
  const auto good = write_manifest(manifest({file("a.txt", 1)}, {}));
  // Most rows add a second fault, such as broken JSON, a wrong content type or 8 MiB of brackets,
  // that would earn another answer if the body or its type were looked at first. The token of 64
  // f's was never issued.
  std::vector<row> rows = {
      {"", good, "application/json"},
      {"", "{", "application/json"},
      {"", good, "text/plain"},
      {"", std::string(8 * 1024 * 1024, '['), "application/json"},
      {browser, good, "application/json"},
      {browser, R"({"files":[]})", "application/json"},
      {std::string(64, 'f'), good, "application/json"},
  };
  for (const auto& r : rows) {
    // The request is built here and not through the helper because its read counter is needed
    // after the call.
    fake_request req(r.body, r.content_type);
    if (!r.token.empty()) req.headers["x-zelk-token"] = r.token;
    auto res = zelk::runtime::block_on(handle_batch_request(req, stores));
    EXPECT_EQ(res.status, 401u) << r.body.substr(0, 40);
    EXPECT_EQ(res.body, "Desktop session required");
    // The status alone would not tell a refusal before reading from one after it; the counter
    // does.
    EXPECT_EQ(req.body_reads, 0) << r.body.substr(0, 40);
  }
}

TEST_F(BatchRoutesTest, SessionRevokedWhileTheBodyArrivesIsBadRequest) {
  // The first look passes; the session ends before the body has been read, so the second look refuses.
  class revoking_request final : public zelk::http::request {
   public:
    // Holds the inner request by reference, so the inner one must outlive it. Apart from
    // read_body, the calls are passed straight on.
    revoking_request(fake_request& inner, std::function<void()> on_read)
        : inner_(inner), on_read_(std::move(on_read)) {}
    std::string_view method_name() const override { return inner_.method_name(); }
    std::string_view path() const override { return inner_.path(); }
    std::string_view query() const override { return inner_.query(); }
    std::optional<std::string_view> header(std::string_view n) const override { return inner_.header(n); }
    std::optional<std::uint64_t> content_length() const override { return inner_.content_length(); }
    std::string remote_endpoint() const override { return inner_.remote_endpoint(); }
    zelk::runtime::task<zelk::result<std::string>> read_body() override {
      // Runs before the body is handed over, which places the revocation between the route's two
      // looks at the session. Only read_body triggers it; a route that took its body through
      // read_some would leave the session alive.
      on_read_();
      return inner_.read_body();
    }
    zelk::runtime::task<zelk::result<std::size_t>> read_some(std::span<char> b,
                                                             std::chrono::steady_clock::duration d) override {
      return inner_.read_some(b, d);
    }

   private:
    fake_request& inner_;
    std::function<void()> on_read_;
  };
  fake_request inner(write_manifest(manifest({file("a.txt", 1)}, {})), "application/json");
  inner.headers["x-zelk-token"] = desktop;
  revoking_request req(inner, [this] { conn.sessions.remove(desktop); });
  auto res = zelk::runtime::block_on(handle_batch_request(req, stores));
  // The text is the same as for a caller without a session, but the status is 400 where the first
  // look gives 401, so the status shows which look refused.
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body, "Desktop session required");
  EXPECT_EQ(approvals.lock().size(), 0u);
}

TEST_F(BatchRoutesTest, AcceptedRequestIsOnePendingApprovalOverTheCanonicalDigest) {
  // The array order must match the JSON below: keys and spacing do not change the digest, but the
  // arrays are written out in the order given. Directory d/e comes before its parent on purpose,
  // which the rules allow.
  auto m = manifest({file("d/a.txt", 3, hex_upper), file("d/e/b.txt", 4), file("c.txt", 5)}, {"d/e", "d"});
  // Spaced out and with the keys reversed: the digest is taken over the re-written form, not these bytes.
  std::string spaced = R"({ "directories": ["d/e", "d"], "files": [)"
                       R"({"sha256":")" + hex_upper + R"(","size":3,"relative_path":"d/a.txt"},)"
                       R"({"sha256":")" + hex_a + R"(","size":4,"relative_path":"d/e/b.txt"},)"
                       R"({"sha256":")" + hex_a + R"(","size":5,"relative_path":"c.txt"}] })";
  auto res = request(desktop, spaced);
  ASSERT_EQ(res.status, 200u) << res.body;
  // Only the first 16 characters are compared, so a parameter after the media type would not
  // matter.
  EXPECT_EQ(res.content_type.substr(0, 16), "application/json");
  auto answer = boost::json::parse(res.body).as_object();
  EXPECT_EQ(answer.at("name").as_string(), "Batch: 3 files, 2 directories");
  // The sum of the three file sizes, 3 + 4 + 5.
  EXPECT_EQ(answer.at("size").as_int64(), 12);
  EXPECT_EQ(answer.at("sha256").as_string(), manifest_digest(m));
  EXPECT_EQ(answer.at("state").as_string(), "pending");
  // The clock has not moved since the offer, so the full lifetime remains.
  EXPECT_EQ(answer.at("expires_in").as_int64(), 120);

  auto id = uuid::parse(std::string(answer.at("id").as_string()));
  ASSERT_TRUE(id.ok());
  // The registry stays locked to the end of the test because entry points into it. A helper that
  // locks approvals must not be called below this line.
  auto held = approvals.lock();
  auto* entry = held.find(*id);
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->manifest.has_value());
  EXPECT_EQ(entry->manifest->files[0].sha256, hex_upper) << "file digests stay as the sender wrote them";
  EXPECT_EQ(entry->owner_token, desktop);
}

// Two single files and two batches fill the four places of one session, so the refusal of the
// fifth proves that both routes count into the same limit.
TEST_F(BatchRoutesTest, FifthOutstandingRequestCountsSingleFilesAndBatchesTogether) {
  for (int i = 0; i < 2; ++i) {
    fake_request single(R"({"name":"f)" + std::to_string(i) + R"(.txt","size":1,"sha256":")" + hex_a + R"("})",
                        "application/json");
    single.headers["x-zelk-token"] = desktop;
    ASSERT_EQ(zelk::runtime::block_on(handle_transfer_request(single, stores)).status, 200u);
  }
  for (int i = 0; i < 2; ++i) ASSERT_EQ(request(desktop, manifest({file("a.txt", 1)}, {})).status, 200u);
  auto fifth = request(desktop, manifest({file("a.txt", 1)}, {}));
  EXPECT_EQ(fifth.status, 400u);
  EXPECT_EQ(fifth.body, "Too many outstanding requests");
  EXPECT_EQ(request(other, manifest({file("a.txt", 1)}, {})).status, 200u) << "the limit is per session";
}

TEST_F(BatchRoutesTest, FullApprovalRegistryRefusesTheRequest) {
  // The entries belong to the other session, so the desktop session is far from its own limit and
  // only the registry's can answer. They are stored directly because the route would stop after
  // four.
  for (std::size_t i = 0; i < max_approvals; ++i) approve(manifest({file("a", 1)}, {}), approval_state::pending, other);
  auto res = request(desktop, manifest({file("a.txt", 1)}, {}));
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body, "Approval registry full");
}

TEST_F(BatchRoutesTest, InitRefusalsLeaveTheApprovalUntouched) {
  auto m = manifest({file("a.txt", 1)}, {});
  auto accepted = approve(m);
  auto pending = approve(m, approval_state::pending);
  auto declined = approve(m, approval_state::declined);
  // Accepted and owned by the right session but without a manifest, so it gets through the earlier
  // checks and fails only as the wrong type of approval.
  auto single = uuid::v4();
  {
    approval_entry e;
    e.owner_token = desktop;
    e.name = "one.txt";
    e.size = 1;
    e.sha256 = hex_a;
    e.created = now;
    e.state = approval_state::accepted;
    approvals.lock().insert_approval(single, e);
  }
  struct row {
    std::string token;
    std::string query;
    unsigned status;
    std::string text_prefix;
  };
  // From top to bottom the rows follow the checks: query, session, type of session, existence of
  // the approval, owner, the user's answer, and last whether it is a batch. An unknown session
  // gives 401, a known one without the right gives 403.
  std::vector<row> rows = {
      {desktop, "", 400, "Failed to deserialize query string: "},
      {desktop, "id=not-a-uuid", 400, "Failed to deserialize query string: "},
      {"", "id=" + accepted.hyphenated(), 401, "Invalid session"},
      {std::string(64, 'f'), "id=" + accepted.hyphenated(), 401, "Invalid session"},
      {browser, "id=" + accepted.hyphenated(), 403, "Desktop session required"},
      {desktop, "id=" + uuid::v4().hyphenated(), 403, "Approval expired or not found"},
      {other, "id=" + accepted.hyphenated(), 403, "Access denied"},
      {desktop, "id=" + pending.hyphenated(), 403, "Receiver approval required"},
      {desktop, "id=" + declined.hyphenated(), 403, "Receiver approval required"},
      {desktop, "id=" + single.hyphenated(), 403, "Batch approval required"},
  };
  for (const auto& r : rows) {
    auto res = init_query(r.token, r.query);
    EXPECT_EQ(res.status, r.status) << r.query;
    EXPECT_TRUE(res.body.starts_with(r.text_prefix)) << res.body;
  }
  // The approvals are looked up after all the refusals, so none of those attempts used one up.
  for (auto id : {accepted, pending, declined, single}) EXPECT_TRUE(approval_held(id));
  EXPECT_TRUE(batch_folders().empty());
  // Succeeds with the id that the browser and the other desktop session were refused, so a
  // stranger's attempt does not cost the owner the approval.
  EXPECT_EQ(init(desktop, accepted).status, 200u) << "still usable by its owner";
}

TEST_F(BatchRoutesTest, InitBuildsTheFolderTreeAndOneEntryPerFile) {
  // Covers a nested file, an empty file and a directory that no file lies in.
  auto m = manifest({file("a/b/c.txt", 3, hex_upper), file("top.bin", 0)}, {"a", "a/b", "empty"});
  auto id = approve(m);
  auto res = init(desktop, id);
  ASSERT_EQ(res.status, 200u) << res.body;
  auto answer = read_batch_init_response(res.body);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->total_size, 3u);
  ASSERT_EQ(answer->files.size(), 2u);
  // The answer lists the files in manifest order, and the sender relies on the ids to tell them
  // apart.
  EXPECT_EQ(answer->files[0].relative_path, "a/b/c.txt");
  EXPECT_EQ(answer->files[0].size, 3u);
  EXPECT_EQ(answer->files[1].relative_path, "top.bin");
  EXPECT_FALSE(answer->files[0].id == answer->files[1].id);
  EXPECT_FALSE(answer->files[0].id == answer->batch_id);
  // Thirteen characters reach just past the opening quote of the value, which shows that batch_id
  // is written first.
  EXPECT_EQ(res.body.substr(0, 13), R"({"batch_id":")");

  auto batch = base / ("Batch-" + answer->batch_id.hyphenated());
  ASSERT_EQ(batch_folders(), std::vector<fs::path>{batch});
  EXPECT_TRUE(fs::is_directory(batch / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(batch / "empty"));
  for (const auto& f : answer->files) {
    auto part = batch / ".partial" / (f.id.hyphenated() + ".part");
    EXPECT_TRUE(fs::is_regular_file(part));
    // The partial file is empty even for the file of 3 bytes; its length is not set in advance.
    EXPECT_EQ(fs::file_size(part), 0u);
  }
  EXPECT_FALSE(fs::exists(batch / "a" / "b" / "c.txt")) << "nothing is placed before its upload";

  // Held to the end of the test, since the registry is read directly below. registry_size would
  // ask for the same lock.
  auto guard = zelk::runtime::block_on(transfers.mutex().lock());
  ASSERT_EQ(transfers.size(), 2u);
  auto entry = transfers.get(answer->files[0].id);
  ASSERT_NE(entry, nullptr);
  // The transfer entry holds the digest in lower case, although the approval keeps it as sent.
  EXPECT_EQ(entry->sha256, zelk::ascii_lower(hex_upper));
  EXPECT_EQ(entry->owner_token, desktop);
  EXPECT_EQ(entry->name, "a/b/c.txt");
  // Only the joined path is checked, not where it is split between folder and destination.
  EXPECT_EQ(entry->folder / entry->destination_path, batch / "a/b/c.txt");
  EXPECT_EQ(entry->size, 3u);
  EXPECT_FALSE(entry->completed);
  EXPECT_FALSE(approval_held(id)) << "the approval is consumed";
}

TEST_F(BatchRoutesTest, ApprovalIsUsedOnceWhateverFollows) {
  struct row {
    const char* label;
    transfer_manifest m;
    unsigned status;
    std::string text;
  };
  // A stored manifest that breaks a rule cannot come from the offer route; initialisation checks it again.
  std::vector<row> rows = {
      {"success", manifest({file("a.txt", 1)}, {}), 200, ""},
      {"manifest rule", manifest({file("a/b.txt", 1)}, {}), 400, "Missing parent directory"},
  };
  for (const auto& r : rows) {
    auto id = approve(r.m);
    auto first = init(desktop, id);
    EXPECT_EQ(first.status, r.status) << r.label;
    // The body of a success contains newly made ids, so there is no fixed text to compare.
    if (!r.text.empty()) {
      EXPECT_EQ(first.body, r.text) << r.label;
    }
    // The second try gets the "not found" answer after a failure as well as after a success, so
    // the approval is taken out before the manifest is checked again.
    auto again = init(desktop, id);
    EXPECT_EQ(again.status, 403u) << r.label;
    EXPECT_EQ(again.body, "Approval expired or not found") << r.label;
  }
}

TEST_F(BatchRoutesTest, ApprovalOlderThan120SecondsIsGone) {
  auto id = approve(manifest({file("a.txt", 1)}, {}));
  // Exactly 120 seconds is already too old; the last usable moment lies before it.
  now += 120s;
  auto res = init(desktop, id);
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(res.body, "Approval expired or not found");
}

TEST_F(BatchRoutesTest, CapacityCountsTheBatchsFilesAgainstTheRegistry) {
  {
    // The inner block releases the lock before init runs, because the route needs it too.
    auto guard = zelk::runtime::block_on(transfers.mutex().lock());
    // Empty entries are enough, since capacity depends on their number and not on their content.
    for (int i = 0; i < 1000; ++i) transfers.insert(uuid::v4(), std::make_shared<transfer_entry>());
  }
  auto files_of = [](int n) {
    std::vector<manifest_file> files;
    for (int i = 0; i < n; ++i) files.push_back(file("f" + std::to_string(i), 1));
    return manifest(std::move(files), {});
  };
  // 1000 + 25 = 1025, one more than the registry takes; the batch of 24 further down lands exactly
  // on 1024.
  auto too_many = approve(files_of(25));
  auto res = init(desktop, too_many);
  EXPECT_EQ(res.status, 503u);
  EXPECT_EQ(res.body, "Insufficient transfer registry capacity");
  EXPECT_FALSE(approval_held(too_many)) << "consumed even so";
  EXPECT_TRUE(batch_folders().empty());
  // The batch is refused as a whole: the 24 files that would have fitted are not inserted either.
  EXPECT_EQ(registry_size(), 1000u);

  EXPECT_EQ(init(desktop, approve(files_of(24))).status, 200u) << "exactly 1024 passes";
  EXPECT_EQ(registry_size(), 1024u);
}

TEST_F(BatchRoutesTest, FailureWhileBuildingRemovesTheBatchFolderAndInsertsNothing) {
  int calls = 0;
  // The third file fails as if the disk were full, and the other calls go to the real function, so
  // there are two genuine partial files to clean up. Because calls is captured by reference, the
  // test can read the count afterwards.
  options.create_partial_file = [&calls](int dir, const std::string& name) -> zelk::result<void> {
    if (++calls == 3) return zelk::fail("No space left on device");
    return create_new_empty_file(dir, name);
  };
  auto id = approve(manifest({file("d/1", 1), file("d/2", 1), file("d/3", 1), file("d/4", 1)}, {"d"}));
  auto res = init(desktop, id);
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "No space left on device");
  // Three calls for four files: building stops at the first failure and never comes to d/4.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(batch_folders().empty()) << "the batch folder with the first two partial files is gone";
  EXPECT_TRUE(fs::is_directory(base)) << "the base folder may stay";
  EXPECT_EQ(registry_size(), 0u);
  // The approval is spent although nothing was built, so the sender has to ask again.
  EXPECT_FALSE(approval_held(id));
}

TEST_F(BatchRoutesTest, UnusableBaseFolderIsASystemError) {
  fs::create_directories(downloads);
  // The temporary stream creates a regular file at the base path and closes it at the end of the
  // statement, so no folder can be made or opened there.
  std::ofstream(base) << "a file where the folder should be";
  auto id = approve(manifest({file("a.txt", 1)}, {}));
  auto res = init(desktop, id);
  EXPECT_EQ(res.status, 500u);
  // The text comes from the system, so the test asks only that there is one.
  EXPECT_FALSE(res.body.empty());
  EXPECT_EQ(registry_size(), 0u);
}

TEST_F(BatchRoutesTest, DirectoriesOnlyGiveAnEmptyFileList) {
  auto res = init(desktop, approve(manifest({}, {"x", "x/y"})));
  ASSERT_EQ(res.status, 200u) << res.body;
  auto answer = read_batch_init_response(res.body);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->files.empty());
  EXPECT_EQ(answer->total_size, 0u);
  // The folders are built even though no upload will follow.
  EXPECT_TRUE(fs::is_directory(base / ("Batch-" + answer->batch_id.hyphenated()) / "x" / "y"));
}

// Needs no fixture, since the reader works on text alone.
TEST(BatchInitResponseReader, KeysInAnyOrderExtraKeysAndTheArrayForm) {
  const std::string batch = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";
  const std::string fid = "11111111-2222-4333-8444-555555555555";
  struct row {
    std::string body;
    bool ok;
  };
  // The accepted bodies carry the same values, so one set of checks serves both. The refused ones
  // lack a file's size, hold a batch id that is no UUID, or have text after the closing brace.
  std::vector<row> rows = {
      {R"({"total_size":3,"x":[1],"files":[{"size":3,"relative_path":"a","id":")" + fid +
           R"(","y":null}],"batch_id":")" + batch + R"("})",
       true},
      {R"( [")" + batch + R"(",[[")" + fid + R"(","a",3]],3] )", true},
      {R"({"batch_id":")" + batch + R"(","files":[{"id":")" + fid + R"(","relative_path":"a"}],"total_size":3})",
       false},
      {R"({"batch_id":"nope","files":[],"total_size":0})", false},
      {R"({"batch_id":")" + batch + R"(","files":[],"total_size":0} x)", false},
  };
  for (const auto& r : rows) {
    auto got = read_batch_init_response(r.body);
    EXPECT_EQ(got.ok(), r.ok) << r.body;
    if (got.ok()) {
      EXPECT_EQ(got->batch_id.hyphenated(), batch);
      ASSERT_EQ(got->files.size(), 1u);
      EXPECT_EQ(got->files[0].id.hyphenated(), fid);
      EXPECT_EQ(got->files[0].size, 3u);
    } else {
      // The refusals share one text, whatever the cause.
      EXPECT_EQ(got.error_text(), "error decoding response body");
    }
  }
}

// Another local user who can write in the receive folder swaps parts of an initialised batch for links before
// the uploads: no byte, placement or new name may land outside, and no final name may become a link.
TEST_F(BatchRoutesTest, PlantedLinksInABatchNeverLeadOutOfTheReceiveFolder) {
  // Lies beside the receive folder and not in it, so TearDown does not remove it; the last line of
  // the test does.
  const fs::path outside = make_temporary_folder();
  ASSERT_FALSE(outside.empty());
  const std::string top = "top file data", nested = "nested file data";
  // The digests are the real ones of the data, so an upload is not refused for its content and the
  // planted link has to be the reason.
  const auto m = manifest({file("sub/a.txt", nested.size(), zelk::platform::sha256_hex(nested)),
                           file("top.txt", top.size(), zelk::platform::sha256_hex(top))},
                          {"sub"});
  struct row {
    const char* label;
    std::size_t file;  // which file is uploaded after the plant
    std::function<void(const fs::path& batch, const std::string& partial_name)> plant;
  };
  const std::vector<row> rows = {
      {"partial file swapped for a link to an empty file", 1,
       [&](const fs::path& batch, const std::string& partial_name) {
         // The link's target is empty, just like the partial file it replaces, so the length gives
         // nothing away.
         std::ofstream(outside / "victim") << "";
         fs::remove(batch / ".partial" / partial_name);
         fs::create_symlink(outside / "victim", batch / ".partial" / partial_name);
       }},
      {"partial folder swapped for a link to a folder holding the partial name", 1,
       [&](const fs::path& batch, const std::string& partial_name) {
         // A regular file with the expected name waits outside, so the last part of the path looks
         // right and only the folder before it is a link.
         std::ofstream(outside / partial_name) << "";
         fs::rename(batch / ".partial", batch / ".partial-moved");
         fs::create_symlink(outside, batch / ".partial");
       }},
      {"sub-folder swapped for a link to a folder elsewhere", 0,
       [&](const fs::path& batch, const std::string&) {
         // The partial file stays untouched here; the link lies on the way to the final name, so
         // this row is about placement and not about writing.
         fs::rename(batch / "sub", batch / "sub-moved");
         fs::create_symlink(outside, batch / "sub");
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A new batch for each row, so one plant cannot affect the next.
    auto answer = initialised(m);
    ASSERT_EQ(answer.files.size(), 2u);
    const auto batch = base / ("Batch-" + answer.batch_id.hyphenated());
    const auto& target = answer.files[r.file];
    r.plant(batch, target.id.hyphenated() + ".part");
    // Taken after the plant, because the plant itself may create files outside.
    std::map<fs::path, std::string> before;
    for (auto& e : fs::directory_iterator(outside)) before[e.path()] = read(e.path());

    auto res = upload(target, r.file == 0 ? nested : top);
    EXPECT_GE(res.status, 400u) << res.body;

    std::map<fs::path, std::string> after;
    for (auto& e : fs::directory_iterator(outside)) after[e.path()] = read(e.path());
    // Comparing names with contents catches a changed file as well as a new or a missing one.
    EXPECT_EQ(after, before) << "a file outside changed, appeared or went";
    // symlink_status does not follow links, so even a link that leads nowhere would count as
    // placed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(batch / "top.txt"))) << "something was placed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(batch / "sub-moved" / "a.txt"))) << "something was placed";
    // Empties the outside folder so that the next row starts without leftovers.
    for (auto& e : fs::directory_iterator(outside)) fs::remove_all(e.path());
  }
  fs::remove_all(outside);
}

// A relative path of the full 4096 bytes (seventeen names of the longest length) is placed like any other, although
// with the receive folder in front of it the whole path is longer than any one system call takes.
TEST_F(BatchRoutesTest, ARelativePathOfTheLongestAllowedLengthIsPlaced) {
  std::vector<std::string> folders;
  std::string path;
  for (int i = 0; i < 16; ++i) {
    // Each turn adds one name of a different letter, and the path so far is declared as a folder,
    // since a missing parent would fail the manifest.
    path += (path.empty() ? "" : "/") + std::string(max_file_name_bytes, static_cast<char>('a' + i));
    folders.push_back(path);
  }
  path += "/" + std::string(max_file_name_bytes, 'z');
  // Seventeen names of 240 bytes and 16 slashes make 4080 + 16 = 4096. If the limit for a name
  // changes, this stops the test before it checks the wrong length.
  ASSERT_EQ(path.size(), 4096u);
  const std::string data = "bytes at the far end";
  auto answer = initialised(manifest({file(path, data.size(), zelk::platform::sha256_hex(data))}, folders));
  ASSERT_EQ(answer.files.size(), 1u);
  auto res = upload(answer.files[0], data);
  ASSERT_EQ(res.status, 200u) << res.body;

  // The file is opened relative to the base folder's descriptor, because the full path would be
  // too long for a plain open.
  auto folder = zelk::platform::open_folder(base, false);
  ASSERT_TRUE(folder);
  auto placed =
      zelk::platform::open_beneath(folder.get(), "Batch-" + answer.batch_id.hyphenated() + "/" + path, O_RDONLY);
  ASSERT_TRUE(placed) << std::strerror(errno);
  // Larger than the 20 bytes expected, so surplus bytes in the placed file would show up in the
  // comparison.
  std::string got(64, '\0');
  auto n = ::read(placed.get(), got.data(), got.size());
  ASSERT_GE(n, 0);
  // Cut to the number of bytes read; the padding zeros would otherwise make the strings differ.
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, data);
}

}  // namespace
