// Transfer registry, resume routes and upload reception against a temporary Downloads folder, with a fake
// request that serves its body in pieces and can stall, break off or end early.
#include "transfer/resume.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "connectivity/services.hpp"
#include "platform/sha256.hpp"
#include "runtime/async_event.hpp"
#include "runtime/runtime.hpp"
#include "transfer/services.hpp"
#include "transfer/upload_receive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::uuid;
using zelk::connectivity::session_kind;
using namespace zelk::transfer;

// A request with headers, a query and a body served piece by piece; each piece may come after a delay,
// and a delay that reaches the reader's idle limit is reported as the idle timeout, as the server does.
class fake_request final : public zelk::http::request {
 public:
  // Data must not be empty: an empty piece makes read_some answer 0, the same answer as a finished
  // body, although later pieces are still waiting.
  struct piece {
    std::string data;
    std::chrono::steady_clock::duration delay{};
  };
  // What read_some answers once the pieces have run out. The choice is not used up by a read, so
  // each further read gives the same answer again.
  enum class ending { end, broken, stall, over_limit };

  std::string method = "POST";
  std::string query_text;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<piece> pieces;
  ending how = ending::end;
  // Counts calls of read_some, including those that end in an error, so a value of 0 shows that a
  // handler answered without touching the body.
  int reads = 0;
  // Set at the first read, when the handler already holds whatever it holds for the body.
  zelk::runtime::async_event* reading = nullptr;

  std::string_view method_name() const override { return method; }
  std::string_view path() const override { return "/"; }
  std::string_view query() const override { return query_text; }
  std::optional<std::string_view> header(std::string_view name) const override {
    // The lookup is exact, so a header is found only if the handler asks for it in lower case. The
    // returned view points into the map's own string and lasts until that entry is changed or
    // removed.
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  // No length is announced, so a body longer than the declared file size has to be noticed while
  // its bytes arrive.
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }
  std::string remote_endpoint() const override { return "127.0.0.1:1"; }

  // Joins what the pieces hold and ignores their delays and the ending, so a body read this way
  // cannot stall or break off. Clearing the pieces leaves nothing to read twice.
  zelk::runtime::task<zelk::result<std::string>> read_body() override {
    std::string all;
    for (auto& p : pieces) all += p.data;
    pieces.clear();
    co_return all;
  }

  zelk::runtime::task<zelk::result<std::size_t>> read_some(std::span<char> buffer,
                                                           std::chrono::steady_clock::duration idle) override {
    ++reads;
    if (reading) reading->set();
    if (next_ < pieces.size()) {
      auto& p = pieces[next_];
      // The delay applies before the first byte of a piece. If a small buffer splits the piece
      // over several reads, the later reads find at_ above 0 and do not wait again.
      if (at_ == 0 && p.delay > 0s) {
        // Sleeps for the idle limit rather than the full delay, as a real timeout would fire at
        // that moment. Neither position moves, so another read would time out on the same piece.
        // With a limit of 300 ms, a delay of 100 ms passes and one of 300 ms is a timeout.
        if (p.delay >= idle) {
          co_await zelk::runtime::sleep_for(idle);
          co_return idle_error();
        }
        co_await zelk::runtime::sleep_for(p.delay);
      }
      // A read never crosses into the next piece, which lets a test decide how the bytes are
      // grouped. A piece of 10 bytes read through a buffer of 4 gives 4, 4 and 2; after the last
      // one at_ returns to 0 and next_ moves on.
      auto n = std::min(buffer.size(), p.data.size() - at_);
      std::copy_n(p.data.data() + at_, n, buffer.data());
      at_ += n;
      if (at_ == p.data.size()) {
        ++next_;
        at_ = 0;
      }
      co_return n;
    }
    switch (how) {
      case ending::end:
        co_return std::size_t{0};
      case ending::broken:
        co_return zelk::fail("connection reset");
      case ending::stall:
        co_await zelk::runtime::sleep_for(idle);
        co_return idle_error();
      case ending::over_limit:
        co_return zelk::fail(zelk::error_kind::too_large, std::string(zelk::http::body_too_large_text));
    }
    co_return std::size_t{0};
  }

 private:
  // Shared by the overlong delay and the stall ending, so both look the same to the handler.
  static zelk::error idle_error() {
    return zelk::fail(zelk::error_kind::timed_out, std::string(zelk::http::body_idle_text));
  }

  // next_ is the piece being served and at_ the number of its bytes already handed out. Between
  // reads of non-empty pieces at_ stays below the size of that piece.
  std::size_t next_ = 0;
  std::size_t at_ = 0;
};

std::string random_bytes(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The bytes cover
  // the whole range of char, zeros and line ends included, which is why files are compared in
  // binary mode.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Cuts data into pieces of the given sizes, the last size repeating until the data runs out.
std::vector<fake_request::piece> cut(const std::string& data, std::vector<std::size_t> sizes) {
  std::vector<fake_request::piece> out;
  std::size_t at = 0, i = 0;
  while (at < data.size()) {
    // The index stops at the last size: 20000 bytes cut by {1, 16384, 7} give 1, then 16384, then
    // 7 again and again until the rest is used up. For data that is not empty, sizes needs at
    // least one entry, because size() - 1 wraps on an empty list, and no size may be 0, or the
    // loop would not advance.
    auto n = std::min(sizes[std::min(i, sizes.size() - 1)], data.size() - at);
    out.push_back({data.substr(at, n), {}});
    at += n;
    ++i;
  }
  return out;
}

// A file that cannot be opened reads as an empty string. A comparison with "" therefore does not
// prove that the file exists; the test for empty files checks that separately.
std::string file_contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fields come out in key order, and nothing is percent-encoded. Names and values must therefore
// avoid characters that mean something in a form, such as '&', '=', '+' and '%'.
std::string form_encode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + '=' + v;
  }
  return out;
}

// A fresh folder under /tmp, or the empty path when none could be made.
fs::path make_temporary_folder() {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/zelk-resume-test-XXXXXX";
  if (!::mkdtemp(tmpl)) return {};
  return tmpl;
}

// Gives each test its own Downloads folder, sessions and registries, and calls the route handlers
// directly, without a server. The helpers wait for the answer before they return, so a test reads
// as a sequence of finished requests.
class ResumeTest : public testing::Test {
 protected:
  void SetUp() override {
    // With an empty path, base would become the relative folder "ZELK Transfer" in the working
    // directory. A failed ASSERT here keeps the test body from running.
    ASSERT_FALSE(downloads.empty());
    desktop = issue(session_kind::desktop);
    // A second session of the same kind as desktop, so a refusal of it comes from ownership and
    // not from the kind of session.
    other = issue(session_kind::desktop);
    browser = issue(session_kind::browser);
  }
  void TearDown() override {
    // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(downloads, ec);
  }

  std::string issue(session_kind kind) {
    auto t = conn.sessions.issue(kind);
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  // An accepted single-file approval of the desktop session, stored directly.
  uuid approve(const std::string& token, const std::string& name, std::uint64_t size, const std::string& sha,
               approval_state state = approval_state::accepted) {
    auto id = uuid::v4();
    approval_entry e;
    e.owner_token = token;
    e.name = name;
    e.size = size;
    // Stored in lower case even if the test passes upper case, so a request may spell the digest
    // differently from the approval it names.
    e.sha256 = zelk::ascii_lower(sha);
    e.created = std::chrono::steady_clock::now();
    e.state = state;
    // The temporary from lock() ends with this statement, so the registry is not held when the
    // test goes on to call a handler.
    approvals.lock().insert_approval(id, e);
    return id;
  }

  zelk::http::response init(const std::string& token, std::map<std::string, std::string> fields,
                            std::string content_type = "application/x-www-form-urlencoded") {
    fake_request req;
    req.headers["content-type"] = content_type;
    // An empty token leaves the header out altogether, which is a different case from sending an
    // unknown token.
    if (!token.empty()) req.headers["x-zelk-token"] = token;
    req.pieces.push_back({form_encode(fields), {}});
    // block_on returns after the handler has finished, so the local request outlives the coroutine
    // that refers to it.
    return zelk::runtime::block_on(handle_resume_init(req, stores));
  }

  // Opens an upload of the data as the browser session (no approval needed); answers the transfer id.
  uuid open(const std::string& data, const std::string& name = "file.bin", std::string token = {}) {
    // The digest is the true one for data, so an upload of exactly these bytes passes
    // verification. Tests that need a mismatch call init themselves.
    auto sha = zelk::platform::sha256_hex(data);
    auto res = init(token.empty() ? browser : token,
                    {{"name", name}, {"size", std::to_string(data.size())}, {"sha256", sha}});
    EXPECT_EQ(res.status, 200u) << res.body;
    auto parsed = uuid::parse(std::string(boost::json::parse(res.body).at("id").as_string()));
    EXPECT_TRUE(parsed.ok());
    return *parsed;
  }

  zelk::http::response upload(fake_request& req, const uuid& id, std::uint64_t offset, std::string token = {}) {
    // A query the test has already set wins, and id and offset are then ignored. This is how
    // malformed queries get through the helper.
    if (req.query_text.empty()) req.query_text = "id=" + id.hyphenated() + "&offset=" + std::to_string(offset);
    // An empty token means the browser session here, so this helper cannot send a request without
    // a token.
    auto t = token.empty() ? browser : token;
    req.headers["x-zelk-token"] = t;
    return zelk::runtime::block_on(handle_resume_upload(req, stores));
  }
  zelk::http::response upload(const std::string& body, const uuid& id, std::uint64_t offset, std::string token = {}) {
    fake_request req;
    req.pieces = cut(body, {65536});
    return upload(req, id, offset, std::move(token));
  }

  zelk::http::response by_id(bool cancel, const std::string& token, const std::string& query) {
    fake_request req;
    // The flag picks both the method and the handler, so one table of rows can check status and
    // cancel side by side.
    req.method = cancel ? "POST" : "GET";
    req.query_text = query;
    if (!token.empty()) req.headers["x-zelk-token"] = token;
    return zelk::runtime::block_on(cancel ? handle_resume_cancel(req, stores) : handle_resume_status(req, stores));
  }
  zelk::http::response status(const uuid& id, std::string token = {}) {
    return by_id(false, token.empty() ? browser : token, "id=" + id.hyphenated());
  }
  zelk::http::response cancel(const uuid& id, std::string token = {}) {
    return by_id(true, token.empty() ? browser : token, "id=" + id.hyphenated());
  }

  // Builds the exact text, for example "offset":1000,"size":5000,"completed":false after the id.
  // Tests compare it as a string, so a changed field order or an added space in the answer fails
  // them.
  static std::string status_json(const uuid& id, std::uint64_t offset, std::uint64_t size, bool completed) {
    return R"({"id":")" + id.hyphenated() + R"(","offset":)" + std::to_string(offset) + R"(,"size":)" +
           std::to_string(size) + R"(,"completed":)" + (completed ? "true" : "false") + "}";
  }
  fs::path partial(const uuid& id) const { return base / ".partial" / (id.hyphenated() + ".part"); }

  // The order of these members matters, because they are initialised from top to bottom: base and
  // stores use downloads, stores also uses conn and idle_limit, and the two references point into
  // stores.
  fs::path downloads = make_temporary_folder();
  fs::path base = downloads / "ZELK Transfer";
  std::string desktop, other, browser;
  std::chrono::steady_clock::duration idle_limit = 300ms;
  zelk::connectivity::services conn;
  // A capacity of 4 lets a test fill the registry with few requests. It also limits the other
  // tests: one that opens a transfer per row, without cancelling, can have no more than four rows.
  services stores{conn, service_options{.transfer_capacity = 4, .downloads_folder = downloads, .upload = {idle_limit}}};
  approval_registry& approvals = stores.approvals;
  transfer_registry& transfers = stores.transfers;
};

// Well formed as a SHA-256 digest, but not the digest of the data sent here, so it passes the
// format check and fails verification.
const std::string digest_a(64, 'a');

TEST_F(ResumeTest, InitRefusalsFollowTheCheckOrder) {
  auto pending = approve(desktop, "p.bin", 5, digest_a, approval_state::pending);
  auto declined = approve(desktop, "d.bin", 5, digest_a, approval_state::declined);
  auto photo = approve(desktop, "Photo.jpg", 5, digest_a);
  struct row {
    std::string token;
    std::map<std::string, std::string> fields;
    unsigned status;
    std::string text_prefix;
  };
  // One digit short, while not_hex has the right length but ends in a letter that is no hex digit.
  // Together they show that length and alphabet are both checked.
  const std::string hex63(63, 'a');
  const std::string not_hex = std::string(63, 'a') + "g";
  // Rows follow the order of the checks: form, session, digest, size, name, approval. A size of
  // 100000000001 is one byte more than 100 decimal gigabytes. The last row differs from its
  // approval only in the case of one letter, so names are matched exactly.
  const row rows[] = {
      {browser, {{"name", "a"}, {"size", "1"}}, 422, "Failed to deserialize form body"},
      {browser, {{"name", "a"}, {"size", "-1"}, {"sha256", digest_a}}, 422, "Failed to deserialize form body"},
      {browser, {{"name", "a"}, {"size", "1"}, {"sha256", digest_a}, {"approval_id", "x"}}, 422,
       "Failed to deserialize form body"},
      {"", {{"name", "a"}, {"size", "1"}, {"sha256", digest_a}}, 401, "Invalid session"},
      {browser, {{"name", "con"}, {"size", "1"}, {"sha256", hex63}}, 400, "Invalid SHA-256 hash"},
      {browser, {{"name", "a"}, {"size", "1"}, {"sha256", std::string(65, 'a')}}, 400, "Invalid SHA-256 hash"},
      {browser, {{"name", "a"}, {"size", "1"}, {"sha256", not_hex}}, 400, "Invalid SHA-256 hash"},
      {browser, {{"name", "a"}, {"size", "100000000001"}, {"sha256", digest_a}}, 413, "Maximum file size is 100 GB"},
      {browser, {{"name", "a/b"}, {"size", "1"}, {"sha256", digest_a}}, 400, "Invalid filename"},
      {browser, {{"name", ".."}, {"size", "1"}, {"sha256", digest_a}}, 400, "Invalid filename"},
      {desktop, {{"name", "Photo.jpg"}, {"size", "5"}, {"sha256", digest_a}}, 403, "Receiver approval required"},
      {desktop, {{"name", "p.bin"}, {"size", "5"}, {"sha256", digest_a}, {"approval_id", pending.hyphenated()}}, 403,
       "Receiver approval required"},
      {desktop, {{"name", "d.bin"}, {"size", "5"}, {"sha256", digest_a}, {"approval_id", declined.hyphenated()}}, 403,
       "Receiver approval required"},
      {other, {{"name", "Photo.jpg"}, {"size", "5"}, {"sha256", digest_a}, {"approval_id", photo.hyphenated()}}, 403,
       "Access denied"},
      {desktop, {{"name", "photo.jpg"}, {"size", "5"}, {"sha256", digest_a}, {"approval_id", photo.hyphenated()}}, 403,
       "Transfer metadata mismatch"},
  };
  for (const auto& r : rows) {
    auto res = init(r.token, r.fields);
    EXPECT_EQ(res.status, r.status) << form_encode(r.fields);
    // With a start position of 0, rfind can match only at the beginning, so this asks whether the
    // body starts with the prefix. The form errors may go on with details that the test does not
    // fix.
    EXPECT_EQ(res.body.rfind(r.text_prefix, 0), 0u) << res.body;
  }
  auto not_form = init(browser, {{"name", "a"}, {"size", "1"}, {"sha256", digest_a}}, "application/json");
  EXPECT_EQ(not_form.status, 415u);
  EXPECT_FALSE(fs::exists(base / ".partial")) << "a refused request created folders";
}

TEST_F(ResumeTest, ApprovalOpensExactlyOneUploadAndTheEntryKeepsTheDigestLowered) {
  const std::string data = random_bytes(3000, 1);
  auto sha_upper = zelk::platform::sha256_hex(data);
  // The cast is needed because toupper is defined only for values of unsigned char and EOF. The
  // request then sends upper case while the approval holds lower case, and the two must still
  // match.
  for (auto& c : sha_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto approval = approve(desktop, "notes.txt", data.size(), sha_upper);
  std::map<std::string, std::string> fields{{"name", "notes.txt"},
                                            {"size", std::to_string(data.size())},
                                            {"sha256", sha_upper},
                                            {"approval_id", approval.hyphenated()}};
  auto first = init(desktop, fields);
  ASSERT_EQ(first.status, 200u) << first.body;
  auto id = *uuid::parse(std::string(boost::json::parse(first.body).at("id").as_string()));
  EXPECT_EQ(first.body, status_json(id, 0, data.size(), false));
  EXPECT_TRUE(fs::exists(partial(id)));
  EXPECT_EQ(fs::file_size(partial(id)), 0u);

  // The same approval again: the first request used it up, so repeating identical fields is
  // answered as if it had never existed.
  auto second = init(desktop, fields);
  EXPECT_EQ(second.status, 403u);
  EXPECT_EQ(second.body, "Approval expired or not found");

  // Sent with the desktop token because the transfer belongs to the session that opened it; the
  // helper's default, the browser, would be refused.
  auto done = upload(data, id, 0, desktop);
  EXPECT_EQ(done.body, status_json(id, data.size(), data.size(), true));
  EXPECT_EQ(file_contents(base / "notes.txt"), data);
}

TEST_F(ResumeTest, FullRegistryRefusesAfterConsumingTheApprovalUntilACancel) {
  std::vector<uuid> held;
  // Four open transfers may share one name, since a name is claimed when the finished file is
  // placed and not when the upload is opened.
  for (std::size_t i = 0; i < transfers.capacity(); ++i) held.push_back(open("x", "same.txt"));
  auto approval = approve(desktop, "late.txt", 1, digest_a);
  std::map<std::string, std::string> fields{
      {"name", "late.txt"}, {"size", "1"}, {"sha256", digest_a}, {"approval_id", approval.hyphenated()}};
  auto full = init(desktop, fields);
  EXPECT_EQ(full.status, 503u);
  EXPECT_EQ(full.body, "Transfer registry full");
  // The refusal for a full registry came after the approval had been taken, so a retry needs a new
  // approval even if a place has become free.
  EXPECT_EQ(init(desktop, fields).body, "Approval expired or not found");

  ASSERT_EQ(cancel(held[0]).status, 204u);
  // The cancel freed one place. The spent approval id is still among the fields, but the browser
  // session needs no approval, so it does no harm.
  EXPECT_EQ(init(browser, fields).status, 200u);
}

TEST_F(ResumeTest, StatusReportsTheBytesHeldAndRefusesStrangers) {
  const std::string data = random_bytes(5000, 2);
  auto id = open(data);
  EXPECT_EQ(status(id).body, status_json(id, 0, 5000, false));
  EXPECT_EQ(upload(data.substr(0, 1000), id, 0).body, status_json(id, 1000, 5000, false));
  EXPECT_EQ(status(id).body, status_json(id, 1000, 5000, false));
  EXPECT_EQ(upload(data.substr(1000), id, 1000).status, 200u);
  EXPECT_EQ(status(id).body, status_json(id, 5000, 5000, true));
  EXPECT_FALSE(fs::exists(partial(id)));

  struct row {
    bool cancel;
    std::string token;
    std::string query;
    unsigned status;
    std::string text_prefix;
  };
  // The transfer is complete by now, yet a stranger's cancel is answered with 403 and not with the
  // 409 for completed transfers: ownership is checked first.
  const row rows[] = {
      {false, other, "id=" + id.hyphenated(), 403, "Access denied"},
      {true, other, "id=" + id.hyphenated(), 403, "Access denied"},
      {false, "", "id=" + id.hyphenated(), 401, "Invalid session"},
      {true, "nope", "id=" + id.hyphenated(), 401, "Invalid session"},
      {false, browser, "id=" + uuid::v4().hyphenated(), 404, "Transfer not found"},
      {true, browser, "id=" + uuid::v4().hyphenated(), 404, "Transfer not found"},
      {false, browser, "", 400, "Failed to deserialize query string"},
      {true, browser, "id=12", 400, "Failed to deserialize query string"},
  };
  for (const auto& r : rows) {
    auto res = by_id(r.cancel, r.token, r.query);
    EXPECT_EQ(res.status, r.status) << r.query;
    EXPECT_EQ(res.body.rfind(r.text_prefix, 0), 0u) << res.body;
  }
}

TEST_F(ResumeTest, CancelDeletesPartialDataButNeverACompletedFile) {
  auto open_one = open("some data");
  ASSERT_EQ(upload("some", open_one, 0).status, 200u);
  auto res = cancel(open_one);
  EXPECT_EQ(res.status, 204u);
  EXPECT_TRUE(res.body.empty());
  EXPECT_FALSE(fs::exists(partial(open_one)));
  EXPECT_EQ(status(open_one).status, 404u);
  EXPECT_EQ(cancel(open_one).status, 404u);
  // Offset 4 would have been right for the four bytes sent before, so the 404 comes from the
  // missing transfer and not from a wrong offset.
  EXPECT_EQ(upload("more", open_one, 4).status, 404u);

  auto vanished = open("abc", "vanished.bin");
  // The partial file is already gone when the cancel arrives. That must not count as a failure, or
  // the entry could not be withdrawn.
  fs::remove(partial(vanished));
  EXPECT_EQ(cancel(vanished).status, 204u);

  auto done = open("abc", "done.bin");
  ASSERT_EQ(upload("abc", done, 0).status, 200u);
  auto refused = cancel(done);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, "Transfer already completed");
  EXPECT_EQ(file_contents(base / "done.bin"), "abc");
  EXPECT_EQ(status(done).body, status_json(done, 3, 3, true));
}

TEST_F(ResumeTest, UploadInOddPiecesIsPlacedByteIdentical) {
  // Over three write pieces, so the receiver's buffers rotate several times and end half full.
  const std::string data = random_bytes(3 * upload_write_piece + 12345, 3);
  auto id = open(data, "big.bin");
  fake_request req;
  // Sizes that fit no buffer boundary: 1, 16384, 7 and 1048576 bytes, then 16384 until the end. A
  // receiver that loses its position when a piece spans two buffers would produce a different
  // file.
  req.pieces = cut(data, {1, 16384, 7, 1'048'576, 16384});
  // The capture has to be closed by GetCapturedStderr before another one starts, so the pair
  // encloses just the upload.
  testing::internal::CaptureStderr();
  auto res = upload(req, id, 0);
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.content_type, "application/json");
  EXPECT_EQ(res.body, status_json(id, data.size(), data.size(), true));
  EXPECT_EQ(file_contents(base / "big.bin"), data);
  EXPECT_FALSE(fs::exists(partial(id)));
  EXPECT_NE(log.find("[ZELK Integrity] Verifying big.bin\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ZELK Integrity] SHA-256 verified: big.bin\n"), std::string::npos) << log;

  // A completed transfer only reports itself; the body is not read.
  fake_request repeat;
  repeat.pieces = cut(data, {65536});
  EXPECT_EQ(upload(repeat, id, 0).body, status_json(id, data.size(), data.size(), true));
  EXPECT_EQ(repeat.reads, 0);
}

TEST_F(ResumeTest, EmptyFileGoesStraightToVerificationAndPlacement) {
  auto id = open("", "empty.txt");
  EXPECT_EQ(upload("", id, 0).body, status_json(id, 0, 0, true));
  // Checked with ASSERT because file_size throws if the file is missing.
  ASSERT_TRUE(fs::exists(base / "empty.txt"));
  EXPECT_EQ(fs::file_size(base / "empty.txt"), 0u);
}

TEST_F(ResumeTest, WrongDigestPlacesNothingAndKeepsThePartialFile) {
  const std::string data = random_bytes(4096, 4);
  auto res = init(browser, {{"name", "bad.bin"}, {"size", "4096"}, {"sha256", digest_a}});
  ASSERT_EQ(res.status, 200u);
  auto id = *uuid::parse(std::string(boost::json::parse(res.body).at("id").as_string()));
  testing::internal::CaptureStderr();
  auto got = upload(data, id, 0);
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.status, 422u);
  EXPECT_EQ(got.body, "SHA-256 verification failed");
  EXPECT_NE(log.find("[ZELK Integrity] SHA-256 mismatch: bad.bin\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(base / "bad.bin"));
  EXPECT_EQ(file_contents(partial(id)), data);
  // All bytes are held, but completed stays false. Offset equal to size therefore does not mean
  // that the file was placed.
  EXPECT_EQ(status(id).body, status_json(id, 4096, 4096, false));
  // Retrying the verification with an empty body at the end gives the same answer.
  EXPECT_EQ(upload("", id, 4096).status, 422u);
}

TEST_F(ResumeTest, ExistingDestinationIsNeverOverwritten) {
  fs::create_directories(base);
  { std::ofstream(base / "taken.txt") << "the user's own file"; }
  const std::string data = "incoming data";
  auto id = open(data, "taken.txt");
  auto got = upload(data, id, 0);
  EXPECT_EQ(got.status, 409u);
  EXPECT_EQ(got.body, "Destination already exists");
  EXPECT_EQ(file_contents(base / "taken.txt"), "the user's own file");
  EXPECT_EQ(file_contents(partial(id)), data);
  EXPECT_EQ(status(id).body, status_json(id, data.size(), data.size(), false));

  // Once the name is free, a final empty request at the end places the verified file.
  fs::remove(base / "taken.txt");
  // The offset already equals the size, so no bytes are needed; the request runs verification and
  // placement again on the data kept from the first attempt.
  EXPECT_EQ(upload("", id, data.size()).body, status_json(id, data.size(), data.size(), true));
  EXPECT_EQ(file_contents(base / "taken.txt"), data);
}

TEST_F(ResumeTest, BrokenBodyKeepsWhatArrivedAndTheNextRequestResumesThere) {
  const std::string data = random_bytes(upload_write_piece + 50000, 5);
  const std::size_t cut_at = upload_write_piece + 1000;  // part of it still collected when the body breaks
  auto id = open(data, "resumed.bin");
  fake_request first;
  first.pieces = cut(data.substr(0, cut_at), {4000});
  first.how = fake_request::ending::broken;
  auto broken = upload(first, id, 0);
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(broken.body, "Connection interrupted");
  EXPECT_FALSE(fs::exists(base / "resumed.bin"));
  // Checks that the last 1000 bytes, which do not fill a write piece, reach the disk before the
  // error is answered. Otherwise the reported offset and the file would disagree.
  EXPECT_EQ(file_contents(partial(id)), data.substr(0, cut_at));

  // Boost.JSON stores a parsed whole number as int64 when it fits, hence as_int64 for a value that
  // is unsigned in the program.
  auto offset = boost::json::parse(status(id).body).at("offset").as_int64();
  ASSERT_EQ(offset, static_cast<std::int64_t>(cut_at));
  auto wrong = upload(data, id, 0);
  EXPECT_EQ(wrong.status, 409u);
  EXPECT_EQ(wrong.body, "Current offset: " + std::to_string(cut_at));
  EXPECT_EQ(file_contents(partial(id)), data.substr(0, cut_at)) << "a refused offset changed the partial file";

  EXPECT_EQ(upload(data.substr(cut_at), id, cut_at).body, status_json(id, data.size(), data.size(), true));
  EXPECT_EQ(file_contents(base / "resumed.bin"), data);
}

TEST_F(ResumeTest, PieceBeyondTheDeclaredSizeIsRefusedAndEarlierPiecesStay) {
  const std::string data = random_bytes(10000, 6);
  auto id = open(data, "exact.bin");
  fake_request req;
  // The pieces hold 6000 and 4001 bytes, one more than the declared 10000 in total. The second is
  // dropped as a whole rather than trimmed to 4000, so the file stays at 6000.
  req.pieces = {{data.substr(0, 6000), {}}, {data.substr(6000) + "X", {}}};
  auto got = upload(req, id, 0);
  EXPECT_EQ(got.status, 413u);
  EXPECT_EQ(got.body, "Declared file size exceeded");
  EXPECT_EQ(file_contents(partial(id)), data.substr(0, 6000));
  EXPECT_FALSE(fs::exists(base / "exact.bin"));
}

// However the body stops short, what arrived stays in the partial file and the answer names why.
TEST_F(ResumeTest, EveryWayABodyStopsShortKeepsWhatArrived) {
  struct row {
    fake_request::ending how;
    unsigned status;
    std::string body;
  };
  const row rows[] = {
      {fake_request::ending::broken, 400, "Connection interrupted"},
      {fake_request::ending::stall, 408, "Upload idle timeout"},
      {fake_request::ending::over_limit, 413, "Declared file size exceeded"},
  };
  const std::string data = random_bytes(upload_write_piece + 9000, 9);
  const std::size_t cut_at = upload_write_piece + 3000;
  for (const auto& r : rows) {
    // Each row can reuse the name because none of the uploads is placed. The three transfers stay
    // open and fit within the capacity of 4.
    auto id = open(data, "short.bin");
    fake_request req;
    req.pieces = cut(data.substr(0, cut_at), {5000});
    req.how = r.how;
    testing::internal::CaptureStderr();
    auto got = upload(req, id, 0);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.status, r.status) << r.body;
    EXPECT_EQ(got.body, r.body);
    EXPECT_EQ(file_contents(partial(id)), data.substr(0, cut_at)) << r.body;
    EXPECT_FALSE(fs::exists(base / "short.bin")) << r.body;
  }
}

TEST_F(ResumeTest, StalledSenderIsCutOffButSteadyOneIsNot) {
  const std::string data = random_bytes(9000, 7);
  auto id = open(data, "slow.bin");
  fake_request stalled;
  stalled.pieces = {{data.substr(0, 3000), {}}};
  stalled.how = fake_request::ending::stall;
  testing::internal::CaptureStderr();
  auto got = upload(stalled, id, 0);
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.status, 408u);
  EXPECT_EQ(got.body, "Upload idle timeout");
  EXPECT_NE(log.find("[ZELK Resume] Idle timeout at 3000 bytes\n"), std::string::npos) << log;
  EXPECT_EQ(file_contents(partial(id)), data.substr(0, 3000));

  // Gaps shorter than the limit never end a request, however long it runs in total.
  fake_request steady;
  // Six pieces, each after 100 ms, take about 600 ms, twice the limit of 300 ms. The upload
  // succeeds only if the limit starts anew with each read.
  for (std::size_t at = 3000; at < data.size(); at += 1000)
    steady.pieces.push_back({data.substr(at, 1000), idle_limit / 3});
  EXPECT_EQ(upload(steady, id, 3000).body, status_json(id, 9000, 9000, true));
  EXPECT_EQ(file_contents(base / "slow.bin"), data);
}

TEST_F(ResumeTest, UploadRefusalsTouchNothing) {
  auto id = open("abc");
  struct row {
    std::string token;
    std::string query;
    unsigned status;
    std::string text_prefix;
  };
  const row rows[] = {
      {browser, "id=" + id.hyphenated(), 400, "Failed to deserialize query string"},
      {browser, "id=" + id.hyphenated() + "&offset=-1", 400, "Failed to deserialize query string"},
      {browser, "offset=0", 400, "Failed to deserialize query string"},
      {"nope", "id=" + id.hyphenated() + "&offset=0", 401, "Invalid session"},
      {browser, "id=" + uuid::v4().hyphenated() + "&offset=0", 404, "Transfer not found"},
      {other, "id=" + id.hyphenated() + "&offset=0", 403, "Access denied"},
      {browser, "id=" + id.hyphenated() + "&offset=1", 409, "Current offset: 0"},
  };
  for (const auto& r : rows) {
    fake_request req;
    req.query_text = r.query;
    // The body is exactly the file that was declared, so a request accepted by mistake would make
    // the partial file grow and the size check after the loop would catch it.
    req.pieces = {{"abc", {}}};
    auto res = upload(req, id, 0, r.token);
    EXPECT_EQ(res.status, r.status) << r.query;
    EXPECT_EQ(res.body.rfind(r.text_prefix, 0), 0u) << res.body;
  }
  EXPECT_EQ(fs::file_size(partial(id)), 0u);
}

// The entry's lock covers a whole upload: a second request on the same id waits for the first and then
// sees where it left the partial file, instead of interleaving its bytes.
// A full disk: a file system far smaller than the upload mounted over the Downloads folder.
TEST_F(ResumeTest, FullDiskIsAnsweredAndLoggedWithTheSystemErrorText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  ASSERT_EQ(::mount("zelk-full", downloads.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0) << errno;
  // The destructor also runs when an ASSERT leaves the test early, and it runs before TearDown,
  // which could not remove a folder that is still a mount point. MNT_DETACH works even while a
  // file on it is still open.
  struct unmount_at_end {
    fs::path at;
    ~unmount_at_end() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{downloads};
  const std::string data = random_bytes(3 * upload_write_piece, 9);
  auto id = open(data, "full.bin");
  testing::internal::CaptureStderr();
  auto res = upload(data, id, 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500u);
  // 28 is ENOSPC on Linux, and the answer carries the system's own text for it.
  EXPECT_EQ(res.body, "No space left on device (os error 28)");
  EXPECT_NE(log.find("[ZELK Resume] Upload failed (500): No space left on device (os error 28)"), std::string::npos)
      << log;
}

TEST(StalePartialFiles, OnlyOldPartialFilesOfTheReceiveFolderGo) {
  fs::path base = make_temporary_folder();
  auto make = [&](const fs::path& p, std::chrono::hours age) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    // Set after the temporary stream has been closed at the end of the statement above; a later
    // write would replace the time with the current one.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  };
  // The two ages lie on either side of the limit, which is somewhere between 23 and 25 hours.
  const auto old = std::chrono::hours(25), young = std::chrono::hours(23);
  make(base / ".partial" / "a.part", old);
  make(base / ".partial" / "b.part", young);
  make(base / ".partial" / "notes.txt", old);
  make(base / "Batch-1" / ".partial" / "c.part", old);
  make(base / "Batch-1" / "kept.part", old);  // a received file that happens to end so
  make(base / "Other" / ".partial" / "d.part", old);
  fs::create_symlink(base / ".partial" / "b.part", base / ".partial" / "link.part");

  // The two are a.part and the c.part of Batch-1. The rest stay for different reasons: b.part is
  // too young, notes.txt has another ending, kept.part lies outside a partial folder, and Other is
  // not a batch folder.
  EXPECT_EQ(remove_stale_partial_files(base), 2u);
  EXPECT_FALSE(fs::exists(base / ".partial" / "a.part"));
  EXPECT_FALSE(fs::exists(base / "Batch-1" / ".partial" / "c.part"));
  for (auto kept : {base / ".partial" / "b.part", base / ".partial" / "notes.txt", base / "Batch-1" / "kept.part",
                    base / "Other" / ".partial" / "d.part"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(base / ".partial" / "link.part"));
  EXPECT_EQ(remove_stale_partial_files(base / "missing"), 0u);
  fs::remove_all(base);
}

TEST_F(ResumeTest, SecondUploadOfTheSameIdWaitsForTheFirst) {
  const std::string data = random_bytes(6000, 8);
  auto id = open(data, "raced.bin");
  zelk::runtime::async_event first_reading;
  fake_request first;
  first.reading = &first_reading;
  // Six pieces of 500 bytes, 20 ms apart, keep the first upload busy for about 120 ms, long enough
  // for the second to arrive in the middle.
  for (std::size_t at = 0; at < 3000; at += 500) first.pieces.push_back({data.substr(at, 500), 20ms});
  fake_request second;
  second.pieces = {{data, {}}};
  second.query_text = "id=" + id.hyphenated() + "&offset=0";
  second.headers["x-zelk-token"] = browser;

  std::optional<zelk::http::response> second_answer;
  // The lambda captures nothing and takes references as parameters, which are kept in the
  // coroutine frame. Captures would live in the lambda object, which the coroutine does not keep
  // alive. The objects referred to must last until the join below.
  auto run_second = [](fake_request& req, services& s, zelk::runtime::async_event& started,
                       std::optional<zelk::http::response>& out) -> zelk::runtime::task<void> {
    co_await started.wait();  // the first is receiving its body
    out = co_await handle_resume_upload(req, s);
  };
  auto handle = zelk::runtime::spawn(run_second(second, stores, first_reading, second_answer));
  // The body ends normally after half of the file, which is a valid partial upload and not an
  // error.
  EXPECT_EQ(upload(first, id, 0).body, status_json(id, 3000, 6000, false));
  zelk::runtime::block_on(handle.join());
  ASSERT_TRUE(second_answer.has_value());
  // Offset 0 was right when the second request was sent. It is compared after the wait, when 3000
  // bytes are held, so the offset must be checked under the entry's lock and not before.
  EXPECT_EQ(second_answer->status, 409u);
  EXPECT_EQ(second_answer->body, "Current offset: 3000");
  EXPECT_EQ(file_contents(partial(id)), data.substr(0, 3000));
}

// Another local user who can write in the receive folder plants links between the steps of an upload. None
// may lead a byte, a placement or a removal out of the folder: the files outside keep their content and no
// final name is ever a link.
TEST_F(ResumeTest, PlantedLinksNeverLeadOutOfTheReceiveFolder) {
  const fs::path outside = make_temporary_folder();
  ASSERT_FALSE(outside.empty());
  const std::string data = random_bytes(5000, 11);
  const std::string precious = "someone else's file";
  struct row {
    const char* label;
    // Plants after the initialisation of `id`; answers the offset a resuming sender would be told.
    std::function<std::uint64_t(const uuid& id)> plant;
  };
  // Moves the real folder aside so that a link can take its name.
  auto hide_partial_folder = [&] { fs::rename(base / ".partial", base / ".partial-moved"); };
  const std::vector<row> rows = {
      {"partial file swapped for a link to an empty file",
       [&](const uuid& id) {
         std::ofstream(outside / "victim") << "";
         fs::remove(partial(id));
         fs::create_symlink(outside / "victim", partial(id));
         return std::uint64_t{0};
       }},
      {"partial file swapped for a link to a file with content",
       [&](const uuid& id) {
         std::ofstream(outside / "victim") << precious;
         fs::remove(partial(id));
         fs::create_symlink(outside / "victim", partial(id));
         // The length of the link's target, 19 bytes. A receiver that measured the file through
         // the link would find this offset correct and append to it.
         return std::uint64_t{precious.size()};
       }},
      {"partial folder swapped for a link to a folder holding the partial name",
       [&](const uuid& id) {
         // The target folder holds an empty file with the expected name, so following the link
         // would find everything in place for offset 0.
         std::ofstream(outside / (id.hyphenated() + ".part")) << "";
         hide_partial_folder();
         fs::create_symlink(outside, base / ".partial");
         return std::uint64_t{0};
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto id = open(data, "kept.bin");
    auto offset = r.plant(id);
    // A snapshot of names and contents. Comparing it after upload, status and cancel catches files
    // that were written, created or removed outside.
    std::map<fs::path, std::string> before;
    for (auto& e : fs::directory_iterator(outside)) before[e.path()] = file_contents(e.path());

    auto res = upload(data.substr(static_cast<std::size_t>(offset)), id, offset);
    EXPECT_GE(res.status, 400u) << res.body;
    auto asked = status(id);
    EXPECT_EQ(asked.body.find("\"offset\":" + std::to_string(precious.size())), std::string::npos)
        << "the link's target was measured";
    auto withdrawn = cancel(id);
    (void)withdrawn;

    std::map<fs::path, std::string> after;
    for (auto& e : fs::directory_iterator(outside)) after[e.path()] = file_contents(e.path());
    EXPECT_EQ(after, before) << "a file outside changed, appeared or went";
    // symlink_status looks at the name itself. A plain exists follows links and would report a
    // dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "kept.bin"))) << "something was placed";

    // remove_all deletes a link and not what it points to, so the folder outside has to be emptied
    // separately before the next row.
    fs::remove_all(base);
    for (auto& e : fs::directory_iterator(outside)) fs::remove_all(e.path());
  }
  fs::remove_all(outside);
}

// The partial folder swapped for a link before an initialisation: the empty partial file is not made there.
TEST_F(ResumeTest, APartialFolderThatIsALinkIsNotCreatedThrough) {
  const fs::path outside = make_temporary_folder();
  fs::create_directories(base);
  // Planted before any transfer is opened, so the initialisation finds the name taken and must
  // refuse instead of accepting the link as its folder.
  fs::create_symlink(outside, base / ".partial");
  const std::string data = "abc";
  auto res = init(browser, {{"name", "a.bin"}, {"size", "3"}, {"sha256", zelk::platform::sha256_hex(data)}});
  EXPECT_EQ(res.status, 500u) << res.body;
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
}

// The start-up clean-up must not follow a batch's partial folder swapped for a link to someone's folder.
TEST(StalePartialFiles, ALinkInPlaceOfAPartialFolderIsNotFollowed) {
  fs::path base = make_temporary_folder();
  fs::path outside = make_temporary_folder();
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  std::ofstream(outside / "theirs.part") << "x";
  // The file has the right ending and is old enough to be removed, so it survives only because the
  // links are not followed. One link stands for the top partial folder and one for that of a
  // batch.
  fs::last_write_time(outside / "theirs.part", old);
  fs::create_directories(base / "Batch-1");
  fs::create_symlink(outside, base / "Batch-1" / ".partial");
  fs::create_symlink(outside, base / ".partial");
  EXPECT_EQ(remove_stale_partial_files(base), 0u);
  EXPECT_TRUE(fs::exists(outside / "theirs.part"));
  fs::remove_all(base);
  fs::remove_all(outside);
}

}  // namespace
