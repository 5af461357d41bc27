// Shared files, the credential rule, the file list and the download route, driven through in-memory requests.
#include "sharing/download.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "http/readers.hpp"
#include "json/form.hpp"
#include "runtime/runtime.hpp"
#include "sharing/shared_files.hpp"
#include "support/fake_request.hpp"

namespace zelk::sharing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::fake_request;

// The fixture's guard is built with a generator that returns this value, so tests can present the
// right code without asking for it.
constexpr std::string_view code = "271828";
constexpr std::string_view form_type = "application/x-www-form-urlencoded";

struct collected {
  http::response head;
  std::string body;
};

// A piece of a streamed body; nothing when the source failed.
runtime::task<std::optional<std::size_t>> pull(const http::body_source& source, std::span<char> buffer) {
  // The source and the buffer are only referred to, so both must stay alive until the task is
  // done; run sees to that by blocking on each piece.
  auto n = co_await source(buffer);
  if (!n) co_return std::nullopt;
  co_return *n;
}

// Runs the handler and reads a streamed body to its announced end.
collected run(runtime::task<http::response> t) {
  collected out;
  out.head = runtime::block_on(std::move(t));
  if (out.head.stream) {
    std::vector<char> buf(download_body_piece);
    // Stops at the announced length, and also on a failed or empty read, so a body that falls
    // short shows up as a mismatch in the test instead of an endless loop.
    while (out.body.size() < out.head.stream_length) {
      auto n = runtime::block_on(pull(out.head.stream, std::span<char>(buf)));
      if (!n || *n == 0) break;
      out.body.append(buf.data(), *n);
    }
  } else {
    out.body = out.head.body;
  }
  return out;
}

// Compares names exactly, case included, and returns the first match. The marker for a missing
// header differs from an empty value, so tests can tell the two apart.
std::string header(const http::response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

// Each test gets fresh stores, its own directory and a clock moved by hand. The credential stores
// are built from the guard and the sessions, so those two members have to be declared before them.
class sharing_test : public ::testing::Test {
 public:
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
  // The clock function reads the member at each call, so adding to now in a test is enough to let
  // time pass for the guard.
  connectivity::pairing_guard guard{[this] { return now; }, [] { return std::string(code); }};
  connectivity::session_registry sessions;
  credential_stores credentials{guard, sessions};
  shared_file_store files;
  download_hash_cache hashes;
  fs::path dir;

  void SetUp() override {
    // The process id and the test name keep runs that share the temporary directory apart;
    // anything left under the same name is removed before use.
    dir = fs::temp_directory_path() / ("zelk-sharing-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string make_file(const std::string& name, const std::string& content) {
    auto p = dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content can be read once the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  std::string only_id() {
    auto listing = files.list();
    // This check does not stop the test, so an empty listing has to be handled below instead of
    // being indexed.
    EXPECT_EQ(listing.size(), 1u);
    return listing.empty() ? std::string() : listing[0].id;
  }

  collected download(const std::string& id, std::map<std::string, std::string> extra = {},
                     std::string pairing = std::string(code)) {
    fake_request req(json::write_form({{"pairing", pairing}, {"id", id}}), std::string(form_type));
    for (auto& [k, v] : extra) req.headers[k] = v;
    // The request and the stores are locals handed to a coroutine; run drives the handler and
    // reads the body to its end before they go out of scope.
    download_stores stores{files, hashes, credentials};
    return run(handle_download(req, stores));
  }

  collected list(const std::string& pairing) {
    fake_request req(json::write_form({{"pairing", pairing}}), std::string(form_type));
    return run(handle_files(req, files, credentials));
  }
};

TEST_F(sharing_test, credential_rule_by_length) {
  auto browser = *sessions.issue(connectivity::session_kind::browser);
  auto desktop = *sessions.issue(connectivity::session_kind::desktop);
  struct row {
    std::string value;
    bool passes;
    std::size_t failures_after;
  };
  // The rows share one guard and run in order, so the failure counts add up. A value of 64
  // characters is treated as a session token and never counts; 63 or 65 characters count as a
  // wrong code. A right code passes but leaves the count at 3.
  const std::vector<row> rows = {
      {browser, true, 0},
      {desktop, true, 0},
      {std::string(64, 'a'), false, 0},  // looked up only: never a failed code
      {std::string(63, '1'), false, 1},
      {std::string(65, '1'), false, 2},
      {"", false, 3},
      {std::string(code), true, 3},
      {std::string(code) + " ", false, 4},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(check_pairing_or_session(r.value, credentials), r.passes) << r.value.size();
    EXPECT_EQ(guard.recent_failures(), r.failures_after) << r.value.size();
  }
  // Five failures lock the code out; tokens still pass.
  EXPECT_FALSE(check_pairing_or_session("000000", credentials));
  // The table ended with four failures and 000000 was the fifth, so even the right code is refused
  // now.
  EXPECT_FALSE(check_pairing_or_session(code, credentials));
  EXPECT_TRUE(check_pairing_or_session(browser, credentials));
  // Moving the clock 61 seconds on is enough to lift the lockout.
  now += 61s;
  EXPECT_TRUE(check_pairing_or_session(code, credentials));
}

TEST_F(sharing_test, share_files_keeps_only_regular_files_in_order) {
  auto a = make_file("a.txt", "aaaa");
  auto b = make_file("b.bin", "bb");
  auto fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(a, dir / "link");
  // Six paths go in and three are kept: b.bin, a.txt and the link. The folder, the missing path
  // and the FIFO are dropped without failing the rest, and the order is that of the argument, not
  // of the names.
  std::vector<std::string> paths = {b, (dir / "folder").string(), (dir / "missing").string(), fifo, a,
                                    (dir / "link").string()};
  EXPECT_EQ(share_files(files, paths), 3u);
  auto r = list(std::string(code));
  EXPECT_EQ(r.head.status, 200u);
  EXPECT_EQ(r.head.content_type, "application/json");
  auto listing = files.list();
  ASSERT_EQ(listing.size(), 3u);
  // The link is listed under its own name but with the size of the file it points to, 4 bytes.
  EXPECT_EQ(r.body, "[{\"id\":\"" + listing[0].id + "\",\"name\":\"b.bin\",\"size\":2},{\"id\":\"" + listing[1].id +
                        "\",\"name\":\"a.txt\",\"size\":4},{\"id\":\"" + listing[2].id + "\",\"name\":\"link\",\"size\":4}]");
  EXPECT_EQ(listing[0].id.size(), 36u);
  EXPECT_NE(listing[1].id, listing[2].id);

  // Sharing replaces the earlier set, so an empty list is how everything is unshared.
  EXPECT_EQ(share_files(files, {}), 0u);
  EXPECT_EQ(list(std::string(code)).body, "[]");
}

TEST_F(sharing_test, listing_follows_the_disk_and_reshare_gives_new_ids) {
  auto a = make_file("a.txt", "1234");
  ASSERT_EQ(share_files(files, {a}), 1u);
  auto first = only_id();
  fs::remove(a);
  // The vanished file is left out of the answer, but its entry stays in the store. That is why it
  // comes back below under the same id, with the size it has at that moment, 6 instead of 4.
  EXPECT_EQ(list(std::string(code)).body, "[]");
  make_file("a.txt", "123456");
  EXPECT_EQ(list(std::string(code)).body, "[{\"id\":\"" + first + "\",\"name\":\"a.txt\",\"size\":6}]");
  ASSERT_EQ(share_files(files, {a}), 1u);
  EXPECT_NE(only_id(), first);
  // The path is shared again, yet the old id belongs to the replaced set and is answered as no
  // longer shared.
  auto old = download(first);
  EXPECT_EQ(old.head.status, 404u);
  EXPECT_EQ(old.body, no_longer_shared_text);
}

TEST_F(sharing_test, listing_refusals_and_lossy_names) {
  // The byte FF cannot occur in UTF-8, so the listed name carries a replacement character while
  // the file on disk keeps its raw name.
  auto odd = make_file("bad\xff.txt", "x");
  ASSERT_EQ(share_files(files, {odd}), 1u);
  EXPECT_EQ(files.list().at(0).name, "bad\xEF\xBF\xBD.txt");
  auto wrong = list("000000");
  EXPECT_EQ(wrong.head.status, 401u);
  EXPECT_EQ(wrong.body, incorrect_pairing_code_text);
  EXPECT_EQ(wrong.head.content_type, "text/plain; charset=utf-8");
  // The form reader's refusals come first and count nothing.
  fake_request twice("pairing=1&pairing=2", std::string(form_type));
  EXPECT_EQ(run(handle_files(twice, files, credentials)).head.status, 422u);
  fake_request plain("pairing=1", "text/plain");
  EXPECT_EQ(run(handle_files(plain, files, credentials)).head.status, 415u);
  // The one failure is the 000000 above; the 422 and the 415 were answered before any code was
  // checked.
  EXPECT_EQ(guard.recent_failures(), 1u);
}

TEST(final_component, table) {
  EXPECT_EQ(final_component("/a/b.txt"), "b.txt");
  EXPECT_EQ(final_component("b.txt"), "b.txt");
  EXPECT_EQ(final_component("/a/b/"), "b");
  // Trailing slashes and dots are skipped to reach the last real name, whereas a path that ends in
  // two dots has none.
  EXPECT_EQ(final_component("/a/b/."), "b");
  EXPECT_EQ(final_component("/"), std::nullopt);
  EXPECT_EQ(final_component(""), std::nullopt);
  EXPECT_EQ(final_component("/a/.."), std::nullopt);
}

TEST(download_range, grammar) {
  struct row {
    std::string_view value;
    std::optional<std::uint64_t> start;
  };
  // Only an open-ended range from one offset is accepted, with at most one plus sign before the
  // digits. The largest 64-bit value passes, and one more overflows and yields nothing, as do a
  // closed range, a suffix range, a list, a space or a unit in another case.
  const row rows[] = {
      {"bytes=0-", 0},
      {"bytes=5-", 5},
      {"bytes=+5-", 5},
      {"bytes=18446744073709551615-", UINT64_MAX},
      {"bytes=18446744073709551616-", std::nullopt},
      {"bytes=5-9", std::nullopt},
      {"bytes=-5", std::nullopt},
      {"bytes=5", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=+-", std::nullopt},
      {"bytes=++5-", std::nullopt},
      {"bytes= 5-", std::nullopt},
      {"bytes=0-,5-", std::nullopt},
      {"Bytes=5-", std::nullopt},
      {"items=5-", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_download_range(r.value), r.start) << r.value;
}

TEST(download_headers, tag_and_disposition) {
  // The last part of the tag is the modification time in nanoseconds: 1700000000 seconds times
  // 1000000000 plus 5 gives 1700000000000000005. It is a sum and not joined text, so 0 seconds and
  // 300 nanoseconds give plain 300.
  EXPECT_EQ(entity_tag("id", 10, 1700000000, 5), "\"id-10-1700000000000000005\"");
  EXPECT_EQ(entity_tag("id", 0, 0, 300), "\"id-0-300\"");
  // Every byte of the name is percent-encoded, letters included: a becomes %61 and the space %20.
  // No character of a name can then end or split the header value.
  EXPECT_EQ(content_disposition("a b.txt"), "attachment; filename*=UTF-8''%61%20%62%2E%74%78%74");
  EXPECT_EQ(content_disposition(""), "attachment; filename*=UTF-8''");
}

TEST(download_hash_cache, empties_whole_when_full) {
  download_hash_cache cache;
  // Fills the cache to exactly 128 entries; reaching the limit does not empty it, only the next
  // insertion does.
  for (int i = 0; i < 128; ++i) cache.insert("t" + std::to_string(i), "d");
  EXPECT_EQ(cache.size(), 128u);
  cache.insert("t5", "again");  // an equal key still counts as an insertion into a full map
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("t5"), "again");
  // One entry is left from above, and 127 more bring it to 128 again without another clearing.
  for (int i = 0; i < 127; ++i) cache.insert("u" + std::to_string(i), "d");
  EXPECT_EQ(cache.size(), 128u);
  cache.insert("last", "x");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("t5"), std::nullopt);
}

TEST_F(sharing_test, whole_file_answer_and_its_headers_in_order) {
  ASSERT_EQ(share_files(files, {make_file("a b.txt", "0123456789")}), 1u);
  auto id = only_id();
  auto r = download(id);
  EXPECT_EQ(r.head.status, 200u);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.head.content_type, "application/octet-stream");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a b.txt").c_str(), &st), 0);
  // The expected tag is worked out from the file's own size and modification time, so the test
  // does not depend on when the file was written.
  auto tag = entity_tag(id, 10, static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"content-disposition", "attachment; filename*=UTF-8''%61%20%62%2E%74%78%74"},
      {"content-length", "10"},
      {"accept-ranges", "bytes"},
      {"etag", tag},
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"}};
  // Comparing whole vectors checks the order and the absence of extra headers, not just the
  // values.
  EXPECT_EQ(r.head.headers, expected);
  EXPECT_EQ(r.head.stream_length, 10u);
}

TEST_F(sharing_test, ranges_and_preconditions) {
  ASSERT_EQ(share_files(files, {make_file("ten", "0123456789")}), 1u);
  auto id = only_id();
  auto whole = download(id);
  auto tag = header(whole.head, "etag");

  // A range that covers the whole file is still answered as partial content.
  auto from0 = download(id, {{"range", "bytes=0-"}});
  EXPECT_EQ(from0.head.status, 206u);
  EXPECT_EQ(header(from0.head, "content-length"), "10");
  EXPECT_EQ(header(from0.head, "content-range"), "bytes 0-9/10");
  EXPECT_EQ(from0.head.headers.back().first, "content-range");
  auto from7 = download(id, {{"range", "bytes=+7-"}, {"if-match", tag}});
  EXPECT_EQ(from7.head.status, 206u);
  EXPECT_EQ(from7.body, "789");
  EXPECT_EQ(header(from7.head, "content-range"), "bytes 7-9/10");

  // Offset 10 is one past the last byte of a ten-byte file. A well-formed range with nothing to
  // send gets a 416 with no text and only the size header, unlike the malformed ranges below,
  // which get a 416 with a text.
  auto beyond = download(id, {{"range", "bytes=10-"}});
  EXPECT_EQ(beyond.head.status, 416u);
  EXPECT_EQ(beyond.body, "");
  EXPECT_TRUE(beyond.head.content_type.empty());
  EXPECT_EQ(beyond.head.headers, (std::vector<std::pair<std::string, std::string>>{{"content-range", "bytes */10"}}));
  // The last literal is split so that the hex escape ends before the 5 and does not take it in as
  // another digit.
  for (std::string bad : {"bytes=5-9", "bytes=-5", "Bytes=5-", "bytes=\x01" "5-"}) {
    auto r = download(id, {{"range", bad}});
    EXPECT_EQ(r.head.status, 416u) << bad;
    EXPECT_EQ(r.body, invalid_range_text) << bad;
  }
  // The precondition has to equal the current tag exactly. A star, an empty value, the weak form,
  // a list that holds the right tag twice and the tag without its quotes are all refused.
  for (std::string bad : {std::string("*"), std::string(""), "W/" + tag, tag + ", " + tag, tag.substr(1, tag.size() - 2)}) {
    auto r = download(id, {{"if-match", bad}});
    EXPECT_EQ(r.head.status, 412u) << bad;
    EXPECT_EQ(r.body, source_changed_text) << bad;
  }
  // A new modification time is a new version.
  struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  // Content and size stay the same; the changed time alone makes the earlier tag stale.
  ASSERT_EQ(::utimes((dir / "ten").c_str(), times), 0);
  EXPECT_EQ(download(id, {{"if-match", tag}}).head.status, 412u);
}

TEST_F(sharing_test, empty_file) {
  ASSERT_EQ(share_files(files, {make_file("empty", "")}), 1u);
  auto id = only_id();
  auto whole = download(id);
  EXPECT_EQ(whole.head.status, 200u);
  EXPECT_EQ(header(whole.head, "content-length"), "0");
  // With a size of 0 even offset 0 lies past the end, so the range cannot be met although the
  // plain download succeeds.
  auto ranged = download(id, {{"range", "bytes=0-"}});
  EXPECT_EQ(ranged.head.status, 416u);
  EXPECT_EQ(header(ranged.head, "content-range"), "bytes */0");
}

TEST_F(sharing_test, integrity_digest_is_hashed_once_per_version) {
  ASSERT_EQ(share_files(files, {make_file("data", "hello")}), 1u);
  auto id = only_id();
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  auto first = download(id, {{"x-zelk-integrity", "sha256"}});
  EXPECT_EQ(header(first.head, "x-zelk-sha256"), digest);
  // The digest comes seventh, right after the six fixed headers, and a content range still goes
  // after it, as the partial answer below shows.
  EXPECT_EQ(first.head.headers[6].first, "x-zelk-sha256");
  EXPECT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes.find(header(first.head, "etag")), digest);
  // A planted cache entry is believed as long as the tag matches: proof that the second answer hashes nothing.
  hashes.insert(header(first.head, "etag"), "cached");
  auto second = download(id, {{"x-zelk-integrity", "sha256"}, {"range", "bytes=2-"}});
  EXPECT_EQ(header(second.head, "x-zelk-sha256"), "cached");
  EXPECT_EQ(second.body, "llo");
  EXPECT_EQ(second.head.headers.back().first, "content-range");
  // The header asks for a digest only with this exact lower-case value. Other spellings are not
  // errors: the answer simply has no digest.
  for (std::string other : {"SHA256", "sha-256", "sha256 ", ""}) {
    auto r = download(id, {{"x-zelk-integrity", other}});
    EXPECT_EQ(header(r.head, "x-zelk-sha256"), "<absent>") << other;
  }
}

TEST_F(sharing_test, refusals_of_the_open_file) {
  auto a = make_file("a", "abc");
  ASSERT_EQ(share_files(files, {a}), 1u);
  auto id = only_id();
  EXPECT_EQ(download(id, {}, "000000").head.status, 401u);
  // A malformed id gets the same answer as one that is no longer shared.
  EXPECT_EQ(download("not-an-id").body, no_longer_shared_text);

  // The entry remains in the store while the file is gone, so the text differs from the one for an
  // unknown id although both are about something missing.
  fs::remove(a);
  auto missing = download(id);
  EXPECT_EQ(missing.head.status, 404u);
  EXPECT_EQ(missing.body, file_not_found_text);

  // A FIFO put in place of the shared file answers at once instead of hanging on the open.
  ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
  auto fifo = download(id);
  EXPECT_EQ(fifo.head.status, 400u);
  EXPECT_EQ(fifo.body, not_regular_file_text);
  fs::remove(a);
  // A directory can be opened for reading, so it has to be refused by its type and not by a
  // failing open.
  fs::create_directory(a);
  EXPECT_EQ(download(id).body, not_regular_file_text);
  fs::remove(a);

  make_file("a", "old");
  // A time 100 seconds before 1970 is negative and does not fit the unsigned seconds that the tag
  // is made of, so the download ends in an error instead of a wrong tag.
  struct timeval times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes(a.c_str(), times), 0);
  auto early = download(id);
  EXPECT_EQ(early.head.status, 500u);
  EXPECT_EQ(early.body, time_before_epoch_text);
}

// Another local user swaps a shared file for a link to a secret of the sharer's: no byte of it is served,
// nor its digest or size, with or without the integrity header.
TEST_F(sharing_test, a_shared_file_swapped_for_a_link_serves_nothing_of_its_target) {
  auto secret = make_file("secret", "the sharer's private key");
  auto a = make_file("a.txt", "shared");
  ASSERT_EQ(share_files(files, {a}), 1u);
  auto id = only_id();
  fs::remove(a);
  fs::create_symlink(secret, a);
  // The second round asks for a digest, which would read the file before the body does, so the
  // refusal has to come ahead of the hashing.
  for (const auto& extra : std::vector<std::map<std::string, std::string>>{{}, {{"x-zelk-integrity", "sha256"}}}) {
    auto r = download(id, extra);
    EXPECT_EQ(r.head.status, 400u);
    EXPECT_EQ(r.body, not_regular_file_text);
    EXPECT_FALSE(r.head.stream);
    EXPECT_EQ(header(r.head, "content-length"), "<absent>");
  }
}

// A link the user chose to share names its file from then on: it is served, and its file swapped for a link
// later is refused like any other.
TEST_F(sharing_test, a_link_shared_on_purpose_serves_the_file_it_named) {
  auto target = make_file("target.txt", "named");
  fs::create_symlink(target, dir / "chosen");
  ASSERT_EQ(share_files(files, {(dir / "chosen").string()}), 1u);
  auto r = download(only_id());
  EXPECT_EQ(r.head.status, 200u);
  EXPECT_EQ(r.body, "named");
  // The client is offered the name of the link, chosen, although the bytes come from target.txt.
  EXPECT_EQ(header(r.head, "content-disposition"), "attachment; filename*=UTF-8''%63%68%6F%73%65%6E");
  auto secret = make_file("secret", "private");
  fs::remove(target);
  // The path was settled when the link was shared, so what is replaced here is the file itself,
  // and a link in its place is no longer followed.
  fs::create_symlink(secret, target);
  EXPECT_EQ(download(only_id()).body, not_regular_file_text);
}

TEST_F(sharing_test, hashing_refuses_a_file_that_changed_since_it_was_opened) {
  struct change {
    std::function<void(const std::string&)> apply;
    std::string_view text;
  };
  // The rows are growth by 2000000 bytes, shrinking from 100 bytes to 10, and a new modification
  // time with the content untouched. Growth has its own text; the other two share one.
  const std::vector<change> changes = {
      {[](const std::string& p) { std::ofstream(p, std::ios::app) << std::string(2'000'000, 'g'); }, source_changed_text},
      {[](const std::string& p) { fs::resize_file(p, 10); }, source_changed_hashing_text},
      {[](const std::string& p) {
         struct timeval t[2] = {{1500000000, 0}, {1500000000, 0}};
         ::utimes(p.c_str(), t);
       },
       source_changed_hashing_text},
  };
  for (const auto& c : changes) {
    auto p = make_file("changing", std::string(100, 'c'));
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat opened {};
    // The state is taken before the change is applied, so hashing compares the file against what
    // it was when opened.
    ASSERT_EQ(::fstat(fd, &opened), 0);
    c.apply(p);
    // The descriptor still names the same file, because each change works in place and does not
    // swap the path for another file.
    auto r = hash_open_file(fd, opened);
    ::close(fd);
    ASSERT_FALSE(r.ok()) << c.text;
    // All three count as a failed precondition, the same status as a stale tag.
    EXPECT_EQ(http::status_of(r.error_kind()), 412u);
    EXPECT_EQ(r.error_text(), c.text);
    fs::remove(p);
  }
}

TEST_F(sharing_test, body_is_capped_at_the_announced_length) {
  auto a = make_file("grow", std::string(300'000, 'x'));
  ASSERT_EQ(share_files(files, {a}), 1u);
  fake_request req(json::write_form({{"pairing", std::string(code)}, {"id", only_id()}}), std::string(form_type));
  download_stores stores{files, hashes, credentials};
  // Calls the handler directly instead of through run, so that the head is ready but no byte of
  // the body has been read when the file grows.
  auto r = runtime::block_on(handle_download(req, stores));
  ASSERT_EQ(r.stream_length, 300'000u);
  std::ofstream(a, std::ios::app) << std::string(100'000, 'y');
  // Larger than both the announced 300000 bytes and the grown file, so the buffer is not what
  // limits the read.
  std::vector<char> buf(1'000'000);
  auto n = runtime::block_on(pull(r.stream, std::span<char>(buf)));
  ASSERT_TRUE(n);
  // One read hands out at most a single piece, however much room the caller offers.
  EXPECT_LE(*n, download_body_piece);
}

}  // namespace
}  // namespace zelk::sharing
