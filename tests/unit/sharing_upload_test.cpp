// The multipart reader on fixed bodies and the browser upload route with its staging and its answers.
#include "sharing/upload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "http/status.hpp"
#include "runtime/runtime.hpp"
#include "sharing/multipart.hpp"
#include "support/planted_links.hpp"

namespace zelk::sharing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The code that the fixture's pairing guard expects. It is copied into a std::string wherever a
// part needs it.
constexpr std::string_view code = "314159";
// The leading dashes belong to the boundary. A delimiter line adds two more in front of them.
constexpr std::string_view boundary = "----zelkBoundary7MA4YWxk";

// A request whose body arrives in small pieces and may break off after `fail_after` bytes, with an error of
// `fail_kind` as the server gives it.
class streamed_request final : public http::request {
 public:
  std::string body;
  std::map<std::string, std::string> headers;
  // Shorter than the boundary, so by default each delimiter arrives spread over several reads.
  std::size_t piece = 7;
  std::size_t fail_after = SIZE_MAX;
  zelk::error_kind fail_kind = zelk::error_kind::failed;
  // Counts the bytes handed out so far. Tests read it afterwards to see how far the upload code
  // read before it refused.
  std::size_t delivered = 0;
  // Runs once, before the first piece that starts at or after `meddle_at` bytes is delivered.
  std::function<void()> meddle;
  std::size_t meddle_at = SIZE_MAX;

  std::string_view method_name() const override { return "POST"; }
  std::string_view path() const override { return "/upload"; }
  std::string_view query() const override { return {}; }
  // The lookup is exact, case included, so tests must store a name in the spelling that the upload
  // code asks for, such as "content-type".
  std::optional<std::string_view> header(std::string_view name) const override {
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  // Reports the full length even when fail_after cuts the body short, as a client that breaks off
  // would have announced it.
  std::optional<std::uint64_t> content_length() const override { return body.size(); }
  std::string remote_endpoint() const override { return "127.0.0.1:1"; }
  runtime::task<result<std::string>> read_body() override { co_return body; }
  // Returns 0 at the end of the body. With fail_after, exactly that many bytes arrive before the
  // error: for 3000 in pieces of 7, 428 reads give 2996 bytes, one more gives 4, and the next read
  // fails. The timeout argument is ignored.
  runtime::task<result<std::size_t>> read_some(std::span<char> buffer, std::chrono::steady_clock::duration) override {
    if (delivered >= fail_after) co_return zelk::fail(fail_kind, "connection reset");
    // The exchange empties the member before the call, which is what makes the hook run once.
    if (meddle && delivered >= meddle_at) std::exchange(meddle, nullptr)();
    std::size_t n = std::min({buffer.size(), piece, body.size() - delivered, fail_after - delivered});
    std::memcpy(buffer.data(), body.data() + delivered, n);
    delivered += n;
    co_return n;
  }
};

// An empty head gives a part without any header lines, which the reader has to accept as a part
// with no name.
struct part {
  std::string head;  // the header lines, each ending in CRLF
  std::string content;
};

// Frames each part as delimiter, head, blank line, content and CRLF. That last CRLF belongs to the
// following delimiter and not to the content. With close = false the body stops after it, so the
// last part has no end that a reader can recognise.
std::string form_body(const std::vector<part>& parts, bool close = true) {
  std::string out = "preamble to skip\r\n";
  for (const auto& p : parts) out += "--" + std::string(boundary) + "\r\n" + p.head + "\r\n" + p.content + "\r\n";
  if (close) out += "--" + std::string(boundary) + "--\r\nepilogue";
  return out;
}

part text_part(std::string name, std::string value) {
  return part{"Content-Disposition: form-data; name=\"" + name + "\"\r\n", std::move(value)};
}

// The name goes in without escaping, so tests can send control characters and path separators
// exactly as written.
part file_part(std::string filename, std::string content) {
  return part{"Content-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                  "\"\r\nContent-Type: application/octet-stream\r\n",
              std::move(content)};
}

// When the content of a part breaks off, its head is already in heads but its bytes are dropped,
// so heads is then one longer than contents. An unset error means that the form ended properly.
struct read_parts {
  std::vector<part_head> heads;
  std::vector<std::string> contents;
  std::optional<std::string> error;
};

// Drains a whole form by alternating next_part and read. next_part gives an error, an empty
// optional after the closing delimiter, or the head of a part, and read gives 0 at the end of that
// part.
runtime::task<read_parts> read_all(streamed_request& req) {
  read_parts out;
  multipart_reader reader([&req](std::span<char> b) { return req.read_some(b, 1s); }, boundary, 4096);
  for (;;) {
    auto head = co_await reader.next_part();
    if (!head) {
      out.error = head.error_text();
      co_return out;
    }
    if (!*head) co_return out;
    out.heads.push_back(**head);
    std::string content;
    // A small buffer of odd size, so that one part takes many reads which do not line up with the
    // pieces that arrive.
    std::vector<char> buf(13);
    for (;;) {
      auto n = co_await reader.read(std::span<char>(buf));
      if (!n) {
        out.error = n.error_text();
        co_return out;
      }
      if (*n == 0) break;
      content.append(buf.data(), *n);
    }
    out.contents.push_back(std::move(content));
  }
}

TEST(multipart, reads_parts_in_order_across_piece_boundaries) {
  // Holds a CRLF, two dashes and the first 10 characters of the boundary before it differs, and it
  // ends in "\r\n-" right in front of a real delimiter. The reader must hold back a possible
  // delimiter and still return these bytes when it turns out not to be one.
  std::string tricky = "line\r\n--" + std::string(boundary).substr(0, 10) + " not a delimiter\r\n-";
  std::string big(10'000, 'z');
  // The same body one byte at a time, in pieces shorter than a delimiter, and in pieces that hold
  // several parts at once.
  for (std::size_t piece : {1u, 7u, 4096u}) {
    streamed_request req;
    req.piece = piece;
    req.body = form_body({text_part("pairing", "123456"), file_part("a.txt", tricky), file_part("b", big),
                          part{"", "headless"}});
    auto got = runtime::block_on(read_all(req));
    ASSERT_FALSE(got.error) << *got.error;
    ASSERT_EQ(got.heads.size(), 4u);
    EXPECT_EQ(got.heads[0].name, "pairing");
    EXPECT_EQ(got.heads[0].filename, std::nullopt);
    EXPECT_EQ(got.heads[1].filename, "a.txt");
    EXPECT_EQ(got.contents[0], "123456");
    EXPECT_EQ(got.contents[1], tricky);
    EXPECT_EQ(got.contents[2], big);
    EXPECT_EQ(got.heads[3].name, std::nullopt);
    EXPECT_EQ(got.contents[3], "headless");
  }
}

TEST(multipart, malformed_bodies_are_errors) {
  const std::vector<std::string> bodies = {
      "",                                                                    // no delimiter at all
      "--" + std::string(boundary) + "\r\nContent-Disposition: form-data",   // ends in a head
      form_body({text_part("pairing", "1")}, false),                         // ends in a part
      "--" + std::string(boundary) + "x\r\n\r\nvalue\r\n",                   // junk after the delimiter
      "--" + std::string(boundary) + "\r\n" + std::string(20'000, 'h') + "\r\n\r\n",  // endless head
  };
  for (const auto& b : bodies) {
    streamed_request req;
    req.body = b;
    // Only the presence of an error is checked here, not its text.
    EXPECT_TRUE(runtime::block_on(read_all(req)).error) << b.substr(0, 60);
  }
}

TEST(multipart, a_body_that_breaks_off_is_an_error_of_its_own_kind) {
  struct row {
    zelk::error_kind kind;
    std::string text;
  };
  // The request fails with the text "connection reset" in every row. The first kind passes that
  // text through, so the other two texts can only have been chosen from the kind.
  const row rows[] = {
      {zelk::error_kind::failed, "connection reset"},  // the transport's own text
      {zelk::error_kind::timed_out, "request body timed out"},
      {zelk::error_kind::too_large, "request body too large"},
  };
  for (const auto& r : rows) {
    streamed_request req;
    req.body = form_body({text_part("pairing", "123456"), file_part("cut.bin", std::string(5000, 'c'))});
    // Falls inside the 5000 bytes of the file part, after the pairing part has ended.
    req.fail_after = 3000;
    req.fail_kind = r.kind;
    auto got = runtime::block_on(read_all(req));
    ASSERT_TRUE(got.error) << r.text;
    EXPECT_EQ(*got.error, r.text);
    EXPECT_EQ(got.contents.size(), 1u) << "the part that ended before the break is kept";
  }
}

TEST(multipart, boundary_and_disposition_parameters) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // The type and the parameter name match in any case, and within quotes a space and a semicolon
  // are part of the value.
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_EQ(multipart_boundary("multipart/form-data; charset=utf-8; boundary=x"), "x");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary("text/plain"), std::nullopt);
  EXPECT_EQ(multipart_boundary(std::nullopt), std::nullopt);

  part_head h;
  parse_content_disposition("form-data; name=\"file\"; filename=\"a;b=c.txt\"", h);
  EXPECT_EQ(h.name, "file");
  EXPECT_EQ(h.filename, "a;b=c.txt");
  part_head escaped;
  // Only %0A, %0D and %22 are decoded, to line feed, carriage return and quote. %41 stays as it is
  // and does not become "A".
  parse_content_disposition("form-data; name=\"a%22b\"; filename=\"x%0Ay%0D%22%41.txt\"", escaped);
  EXPECT_EQ(escaped.name, "a\"b");
  EXPECT_EQ(escaped.filename, "x\ny\r\"%41.txt");
  part_head ext;
  // The extended form wins over the plain filename. Its percent escapes are decoded to UTF-8
  // bytes, so %C3%A9 becomes the two bytes of one accented letter.
  parse_content_disposition("form-data; name=file; filename=\"plain\"; filename*=UTF-8''%C3%A9t%C3%A9.txt", ext);
  EXPECT_EQ(ext.name, "file");
  EXPECT_EQ(ext.filename, "\xC3\xA9t\xC3\xA9.txt");
}

TEST(multipart, text_part_decoding) {
  EXPECT_EQ(decode_text_part("123456", std::nullopt), "123456");
  // The byte order mark is dropped. The literal is split because a hex escape would otherwise take
  // the digits after it as its own.
  EXPECT_EQ(decode_text_part("\xEF\xBB\xBF" "123456", std::nullopt), "123456");
  // The length is given because the text contains zero bytes. Without a mark, "UTF-16" is read as
  // little-endian: 31 00 32 00 is "12".
  EXPECT_EQ(decode_text_part(std::string("1\0" "2\0", 4), "UTF-16"), "12");
  EXPECT_EQ(decode_text_part(std::string("\xFE\xFF\0" "1\0" "2", 6), "utf-8"), "12");  // the mark wins
  EXPECT_EQ(decode_text_part(std::string("\0" "1\0" "2", 4), " utf-16be "), "12");
  EXPECT_EQ(decode_text_part("\xE9", "latin1"), "\xC3\xA9");
  EXPECT_EQ(decode_text_part("\x80", "windows-1252"), "\xE2\x82\xAC");
  // An unknown label falls back to UTF-8, where the byte FF is invalid and becomes U+FFFD, written
  // EF BF BD.
  EXPECT_EQ(decode_text_part("a\xFF", "no-such-label"), "a\xEF\xBF\xBD");
}

// Runs the upload handler directly on a streamed_request, with a real pairing guard and session
// registry but no server. The receive folder lies inside a temporary folder of the test's own.
class upload_test : public ::testing::Test {
 public:
  // The guard sees this value as the time, and it stands still, so the counted failures do not
  // depend on how fast a test runs.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
  connectivity::pairing_guard guard{[this] { return now; }, [] { return std::string(code); }};
  connectivity::session_registry sessions;
  // Built from the two members above, which therefore have to be declared first.
  credential_stores credentials{guard, sessions};
  browser_upload_options options;
  fs::path downloads;
  fs::path folder;

  void SetUp() override {
    // Process id and test name together keep parallel runs out of each other's folders.
    downloads = fs::temp_directory_path() / ("zelk-upload-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    folder = downloads / "ZELK Transfer";
  }
  void TearDown() override { fs::remove_all(downloads); }

  http::response upload(streamed_request& req) {
    // Fills in a header only where the test set none. A request with no content type at all
    // therefore has to go to handle_upload directly.
    if (!req.headers.count("content-type"))
      req.headers["content-type"] = "multipart/form-data; boundary=" + std::string(boundary);
    return runtime::block_on(handle_upload(req, credentials, options, downloads));
  }
  http::response upload(std::vector<part> parts) {
    streamed_request req;
    req.body = form_body(parts);
    return upload(req);
  }

  // The names in the receive folder, the staging folder's entries included as ".partial/...".
  std::vector<std::string> left_on_disk() {
    std::vector<std::string> out;
    // A missing folder gives the same empty list as an empty one, so a test that cares about the
    // difference checks for the folder as well.
    if (!fs::exists(folder)) return out;
    for (auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(upload_test, stores_the_file_under_its_name) {
  // The CRLF inside the content must survive, and the text part after the file must not change the
  // answer.
  auto r = upload({text_part("pairing", std::string(code)), file_part("notes.txt", "hello\r\nworld"),
                   text_part("later", "ignored")});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "File received: notes.txt");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(read_file(folder / "notes.txt"), "hello\r\nworld");
  EXPECT_EQ(left_on_disk(), (std::vector<std::string>{".partial", "notes.txt"}));
}

TEST_F(upload_test, unnamed_and_empty_parts) {
  // This part has no filename parameter and is stored under a default name. An empty filename is a
  // different case and is refused, as the test of bad names shows.
  part unnamed{"Content-Disposition: form-data; name=\"file\"\r\n", "data"};
  EXPECT_EQ(upload({text_part("pairing", std::string(code)), unnamed}).body, "File received: received_file");
  // The default name follows the same rule as a given one: a second upload does not replace the
  // first and gets no number added.
  auto again = upload({text_part("pairing", std::string(code)), unnamed});
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(again.body, "File exists (os error 17)");
  EXPECT_EQ(read_file(folder / "received_file"), "data");
  EXPECT_EQ(upload({text_part("pairing", std::string(code)), file_part("empty", "")}).status, 200u);
  EXPECT_EQ(fs::file_size(folder / "empty"), 0u);
}

TEST_F(upload_test, answers_in_step_order) {
  auto token = *sessions.issue(connectivity::session_kind::desktop);
  auto browser = *sessions.issue(connectivity::session_kind::browser);
  // failures is a running total, not a count for the row, because all rows share one guard.
  struct row {
    std::vector<part> parts;
    unsigned status;
    std::string_view text;
    std::size_t failures;
  };
  // The credential part must come first and be named exactly "pairing". A value of 64 characters
  // is looked up as a session token and adds no pairing failure, even when unknown. Lengths 63 and
  // 65, or the right code with a space or newline added, are tried as a code and each adds one.
  const std::vector<row> rows = {
      {{}, 401, pairing_code_required_text, 0},
      {{file_part("a", "x"), text_part("pairing", std::string(code))}, 401, pairing_code_required_text, 0},
      {{text_part("Pairing", std::string(code))}, 401, pairing_code_required_text, 0},
      {{text_part("pairing ", std::string(code))}, 401, pairing_code_required_text, 0},
      {{text_part("pairing", token), file_part("a", "x")}, 403, desktop_upload_text, 0},
      {{text_part("pairing", std::string(64, 'f')), file_part("a", "x")}, 401, incorrect_pairing_code_text, 0},
      {{text_part("pairing", std::string(code) + " ")}, 401, incorrect_pairing_code_text, 1},
      {{text_part("pairing", std::string(code) + "\n")}, 401, incorrect_pairing_code_text, 2},
      {{text_part("pairing", std::string(63, '1'))}, 401, incorrect_pairing_code_text, 3},
      {{text_part("pairing", std::string(65, '1'))}, 401, incorrect_pairing_code_text, 4},
  };
  for (const auto& r : rows) {
    auto got = upload(r.parts);
    EXPECT_EQ(got.status, r.status) << r.text;
    EXPECT_EQ(got.body, r.text);
    EXPECT_EQ(guard.recent_failures(), r.failures) << r.text;
  }
  EXPECT_FALSE(fs::exists(folder));  // no refused credential touches the disk
  EXPECT_EQ(upload({text_part("pairing", browser), file_part("b.txt", "x")}).status, 200u);
  // The right code is still accepted after the four failures, so the answer is about the missing
  // file and not about the credential.
  auto none = upload({text_part("pairing", std::string(code))});
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(none.body, no_file_received_text);
}

TEST_F(upload_test, a_long_credential_is_read_only_65_bytes_far) {
  streamed_request req;
  req.body = form_body({text_part("pairing", std::string(1'000'000, '7')), file_part("a", "x")});
  auto r = upload(req);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, incorrect_pairing_code_text);
  // A value longer than 64 characters is tried as a pairing code, so it counts as one failure.
  EXPECT_EQ(guard.recent_failures(), 1u);
  // The credential alone is 1,000,000 bytes, so the refusal must have come without reading the
  // rest of it.
  EXPECT_LT(req.delivered, 300'000u);
}

TEST_F(upload_test, little_is_read_before_the_credential_part_has_ended) {
  // Until the credential part ends, preamble, part head and content together are read 64 KiB far at most;
  // after it the file part may be as long as the file rules allow.
  const std::string extra_header = "X-Padding: " + std::string(15'000, 'p') + "\r\n";
  // The padding makes the head of this part about 15,000 bytes long, for the row where preamble
  // and head exceed the bound only together.
  part padded_pairing{"Content-Disposition: form-data; name=\"pairing\"\r\n" + extra_header, std::string(code)};
  struct row {
    std::string what;
    std::string body;
    unsigned status;
    std::string_view text;
  };
  const std::string file(1'000'000, 'f');
  // The bound is 65536 bytes. 60,000 plus a short credential part stays below it and 70,000 is
  // above it. In the fourth row 52,000 and 15,000 would each fit, but their sum of 67,000 does
  // not.
  const std::vector<row> rows = {
      {"short preamble, long file",
       std::string(60'000, '.') + form_body({text_part("pairing", std::string(code)), file_part("big.bin", file)}),
       200, "File received: big.bin"},
      {"preamble past the bound",
       std::string(70'000, '.') + form_body({text_part("pairing", std::string(code)), file_part("a", "x")}), 400,
       multipart_parse_text},
      {"preamble of megabytes", std::string(4'000'000, '.') + form_body({text_part("pairing", std::string(code))}), 400,
       multipart_parse_text},
      {"preamble and part head past the bound",
       std::string(52'000, '.') + form_body({padded_pairing, file_part("b", "x")}), 400, multipart_parse_text},
      {"no delimiter at all", std::string(1'000'000, '.'), 400, multipart_parse_text},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    streamed_request req;
    req.piece = 4096;
    req.body = r.body;
    auto got = upload(req);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.body, r.text);
    // The accepted row is left out, since after its credential it goes on to read the whole file.
    if (r.status != 200) {
      EXPECT_LE(req.delivered, unproved_upload_bytes);
    }
  }
  EXPECT_EQ(guard.recent_failures(), 0u) << "no refusal here tried a pairing code";
  EXPECT_EQ(read_file(folder / "big.bin"), file);
}

TEST_F(upload_test, content_type_and_body_failures) {
  for (std::string type : {"text/plain", "multipart/form-data", "multipart/form-data; boundary=\"\""}) {
    streamed_request req;
    req.headers["content-type"] = type;
    req.body = form_body({text_part("pairing", std::string(code))});
    auto r = upload(req);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, invalid_boundary_text);
  }
  streamed_request no_type;
  no_type.body = form_body({text_part("pairing", std::string(code))});
  // Bypasses the helper, which would have added the missing header.
  EXPECT_EQ(runtime::block_on(handle_upload(no_type, credentials, options, downloads)).body, invalid_boundary_text);

  streamed_request garbage;
  garbage.body = "no delimiter here";
  EXPECT_EQ(upload(garbage).body, multipart_parse_text);
}

TEST_F(upload_test, names_that_must_not_reach_the_disk) {
  // Device names are refused in any letter case, also with an extension or with a space before the
  // dot. The last entry is refused for its length of 241.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:d", "CON", "nul.txt", "Lpt1 .log", "bad\x01name",
                                "trailing.", "trailing ", "a*b", "q?", "<img src=x>", std::string(241, 'n')}) {
    auto r = upload({text_part("pairing", std::string(code)), file_part(name, "x")});
    EXPECT_EQ(r.status, 400u) << name;
    EXPECT_EQ(r.body, invalid_filename_text) << name;
  }
  // Not even ".partial" is there, so the name is judged before staging begins. The receive folder
  // does exist by then, which the next check confirms.
  EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(folder));
}

TEST_F(upload_test, an_existing_file_is_never_touched) {
  fs::create_directories(folder);
  std::ofstream(folder / "keep.txt") << "original";
  auto r = upload({text_part("pairing", std::string(code)), file_part("keep.txt", "intruder")});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "File exists (os error 17)");
  EXPECT_EQ(read_file(folder / "keep.txt"), "original");
  // The staging folder is present here, unlike after a bad name, but it holds no leftover of the
  // refused upload.
  EXPECT_EQ(left_on_disk(), (std::vector<std::string>{".partial", "keep.txt"}));
}

TEST_F(upload_test, size_limit_at_the_crossing_byte) {
  // Lowered from its default so that the limit can be met with small files: 1000 bytes pass and
  // 1001 are refused.
  options.max_file_bytes = 1000;
  EXPECT_EQ(upload({text_part("pairing", std::string(code)), file_part("exact", std::string(1000, 'e'))}).status, 200u);
  EXPECT_EQ(fs::file_size(folder / "exact"), 1000u);
  auto over = upload({text_part("pairing", std::string(code)), file_part("over", std::string(1001, 'o'))});
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, max_file_size_text);
  EXPECT_EQ(left_on_disk(), (std::vector<std::string>{".partial", "exact"}));
}

TEST_F(upload_test, a_broken_body_leaves_nothing_under_a_final_name) {
  streamed_request req;
  req.body = form_body({text_part("pairing", std::string(code)), file_part("cut.bin", std::string(600'000, 'c'))});
  req.piece = 65536;
  // Two thirds into the file part, so the upload breaks off in the middle of the file's content.
  req.fail_after = 400'000;
  auto r = upload(req);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, multipart_parse_text);
  EXPECT_EQ(left_on_disk(), std::vector<std::string>{".partial"});

  streamed_request early;
  // The three bytes of the file arrive without a transport error, but the closing delimiter is
  // missing. The upload then counts as broken and the file is not placed.
  early.body = form_body({text_part("pairing", std::string(code)), file_part("short.bin", "abc")}, false);
  EXPECT_EQ(upload(early).body, multipart_parse_text);
  EXPECT_EQ(left_on_disk(), std::vector<std::string>{".partial"});
}

// Every refused or broken upload leaves one line with its status and answer; a received file leaves none.
TEST_F(upload_test, failures_are_logged_with_status_and_reason) {
  fs::create_directories(folder);
  std::ofstream(folder / "taken.txt") << "original";
  struct row {
    std::vector<part> parts;
    std::string line;
  };
  const std::vector<row> rows = {
      {{}, "[ZELK Upload] Browser upload failed (401): Pairing code required\n"},
      {{text_part("pairing", "000000"), file_part("a", "x")},
       "[ZELK Upload] Browser upload failed (401): Incorrect pairing code\n"},
      {{text_part("pairing", std::string(code)), file_part("taken.txt", "x")},
       "[ZELK Upload] Browser upload failed (500): File exists (os error 17)\n"},
      {{text_part("pairing", std::string(code)), file_part("a/b", "x")},
       "[ZELK Upload] Browser upload failed (400): Invalid filename\n"},
  };
  for (const auto& r : rows) {
    // The capture starts just before the upload and ends just after it, so the comparison covers
    // the whole output of that one call.
    testing::internal::CaptureStderr();
    auto got = upload(r.parts);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(http::is_refusal_status(got.status)) << got.body;
    EXPECT_EQ(log, r.line);
  }
  streamed_request cut;
  cut.body = form_body({text_part("pairing", std::string(code)), file_part("cut.bin", std::string(5000, 'c'))});
  cut.fail_after = 2000;
  testing::internal::CaptureStderr();
  (void)upload(cut);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ZELK Upload] Browser upload failed (400): Error parsing `multipart/form-data` request\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(upload({text_part("pairing", std::string(code)), file_part("fine.txt", "x")}).status, 200u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Another local user who can write in the receive folder plants links before or during an upload: nothing
// outside changes, and the final name is never a link nor anyone else's file.
TEST_F(upload_test, planted_links_never_lead_out_of_the_receive_folder) {
  const fs::path outside = downloads / "outside";
  const std::string data(600'000, 'u');
  // Looks just once, because the hook that needs the name runs inside read_some, in the middle of
  // the file part, when the staging file is expected to exist.
  auto staged_name = [this] {
    for (auto& e : fs::directory_iterator(folder / ".partial")) return e.path().filename().string();
    return std::string();
  };
  const auto rows = test_support::staging_link_plants(folder, outside, staged_name);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    fs::create_directories(outside);
    std::ofstream(outside / "victim") << "precious";
    if (r.before) r.before();
    streamed_request req;
    req.body = form_body({text_part("pairing", std::string(code)), file_part("up.bin", data)});
    req.piece = 65536;
    // Half of the body lies well inside the file part, since the credential part and the framing
    // are tiny beside 600,000 bytes.
    req.meddle_at = req.body.size() / 2;
    std::map<fs::path, std::string> before;
    auto outside_now = [&] { return test_support::files_in(outside); };
    // What the meddling itself leaves outside is the baseline; the upload may add or change nothing there.
    if (r.during) {
      req.meddle = [&] {
        r.during();
        before = outside_now();
      };
    } else {
      before = outside_now();
    }
    auto answer = upload(req);
    EXPECT_EQ(outside_now(), before) << answer.status << " " << answer.body;
    EXPECT_EQ(read_file(outside / "victim"), "precious");
    // symlink_status reports a link as a link instead of following it, so a planted one would fail
    // the regular-file check below. A refused upload with no file placed is accepted too.
    auto placed = fs::symlink_status(folder / "up.bin");
    if (fs::exists(placed)) {
      EXPECT_TRUE(fs::is_regular_file(placed));
      EXPECT_EQ(read_file(folder / "up.bin"), data) << "only the very file received is placed";
    }
    // Both folders are removed so that the next row starts without the links and files of this
    // one.
    fs::remove_all(folder);
    fs::remove_all(outside);
  }
}

}  // namespace
}  // namespace zelk::sharing
