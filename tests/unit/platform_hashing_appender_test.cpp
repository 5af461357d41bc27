// The write-and-hash pipeline: its digest is the whole file's, a resumed file's prefix included, and after a
// failed write nothing more reaches the file.
#include "platform/hashing_appender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace zelk;
namespace fs = std::filesystem;

std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The arithmetic is unsigned, so overflow wraps, and the same arguments give the same bytes on
  // every run.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

struct temp_file {
  fs::path path;
  explicit temp_file(const std::string& content) {
    // The process id keeps parallel test runs apart, the object's address keeps files alive at the
    // same time in one process apart.
    path = fs::temp_directory_path() / ("zelk-appender-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    // Creates the file even for empty content, which open_append needs because it does not pass
    // O_CREAT.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~temp_file() { fs::remove(path); }
  std::uint64_t size() const { return fs::file_size(path); }
  std::string content() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::shared_ptr<platform::file_handle> open_append(const fs::path& p) {
  // O_APPEND puts each write at the current end, so a resumed file continues after its prefix.
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return std::make_shared<platform::file_handle>(fd);
}

// Feeds data in uneven pieces, as network reads come, submitting whenever the buffer is full.
runtime::task<std::optional<result<void>>> feed(platform::hashing_appender& out, std::string data) {
  // The steps run 70,001, 210,004, 230,013 and so on. The + 1 in the update keeps a step from
  // becoming 0, which would stop the loop from advancing.
  std::size_t at = 0, step = 70'001;
  while (at < data.size()) {
    auto space = out.free_space();
    std::size_t n = std::min({space.size(), step, data.size() - at});
    std::copy_n(data.data() + at, n, space.data());
    // The bytes are copied into the appender's own buffer first; commit then tells it how many of
    // them count.
    out.commit(n);
    at += n;
    step = step * 3 % 400'000 + 1;
    // A full buffer has to be submitted before the next round, or free_space() would have nothing
    // to offer and n would be 0.
    if (out.full()) {
      auto s = co_await out.submit();
      if (!s) co_return s;
    }
  }
  // Sends what the last, partly filled buffer holds. For empty data the loop is skipped and this
  // is the only call.
  co_return co_await out.flush();
}

result<void> run_feed(platform::hashing_appender& out, const std::string& data) {
  // The coroutine owns its copy of data but refers to out, which must stay alive until block_on
  // returns.
  return std::move(*runtime::block_on(feed(out, data)));
}

TEST(HashingAppender, DigestIsTheWholeFilesAndTheBytesLandInOrder) {
  // Nothing, a single byte, exactly one piece, and seven pieces with a tail of 12,345 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, platform::append_piece_size,
                           7 * platform::append_piece_size + 12345}) {
    temp_file f("");
    const std::string data = bytes(size, 1);
    platform::hashing_appender out(open_append(f.path), 0);
    ASSERT_TRUE(run_feed(out, data)) << size;
    auto digest = out.digest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, platform::sha256_hex(data)) << size;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(f.content() == data) << size;
  }
}

TEST(HashingAppender, ResumedFileDigestCoversTheBytesAlreadyThere) {
  const std::string prefix = bytes(2 * platform::append_piece_size + 999, 2), rest = bytes(3'000'001, 3);
  temp_file f(prefix);
  platform::hashing_appender out(open_append(f.path), prefix.size());
  // The append descriptor is write-only, so the prefix is read through a second one, whose
  // ownership passes to the appender. This comes before any new data is fed.
  out.hash_existing(zelk::unique_fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(run_feed(out, rest));
  auto digest = out.digest();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, platform::sha256_hex(prefix + rest));
  EXPECT_EQ(f.size(), prefix.size() + rest.size());
}

// Pages of [from, to) held in the page cache.
std::size_t cached_pages(const fs::path& p, std::uint64_t from, std::uint64_t to) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // Failures answer SIZE_MAX, so a check for 0 cached pages cannot pass by accident.
  if (fd < 0) return SIZE_MAX;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Mapping does not touch the pages, so the measurement does not load them itself. The mapping
  // stays valid after the descriptor is closed.
  void* map = ::mmap(nullptr, to, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return SIZE_MAX;
  // One byte per page, rounded up: with 4,096-byte pages, 10,000 bytes need 3 entries.
  std::vector<unsigned char> resident((to + page - 1) / page);
  std::size_t n = SIZE_MAX;
  // mincore sets the low bit of each entry whose page is resident. from / page rounds down, so
  // from should be a multiple of the page size.
  if (::mincore(map, to, resident.data()) == 0)
    n = static_cast<std::size_t>(std::count_if(resident.begin() + static_cast<std::ptrdiff_t>(from / page),
                                               resident.end(), [](unsigned char c) { return c & 1; }));
  ::munmap(map, to);
  return n;
}

TEST(HashingAppender, WholePiecesBypassThePageCache) {
  {
    temp_file probe("");
    int fd = ::open(probe.path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "the temporary folder's file system takes no direct writes";
    ::close(fd);
  }
  const std::uint64_t piece = platform::append_piece_size;
  struct case_t {
    std::size_t prefix;  // already in the file, as for a resumed upload
    std::size_t appended;
    // The range leaves out what may go through the cache. With a prefix of 999, the first piece is
    // partly old data and the last 999 bytes lie past 3 * piece, so only the second and third
    // pieces are checked.
    std::uint64_t uncached_from, uncached_to;  // whole aligned pieces
  };
  // An aligned prefix turns direct writes on at once, while the prefix is still being read for its digest.
  for (const auto& c : {case_t{0, 4 * piece + 100, 0, 4 * piece}, case_t{999, 3 * piece, piece, 3 * piece},
                        case_t{piece, 3 * piece, piece, 4 * piece}}) {
    const std::string prefix = bytes(c.prefix, 6), rest = bytes(c.appended, 7);
    temp_file f(prefix);
    platform::hashing_appender out(open_append(f.path), prefix.size());
    if (!prefix.empty()) out.hash_existing(zelk::unique_fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(run_feed(out, rest));
    // Must come before f.content(), which reads the whole file and would bring its pages into the
    // cache.
    EXPECT_EQ(cached_pages(f.path, c.uncached_from, c.uncached_to), 0u) << c.prefix;
    auto digest = out.digest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, platform::sha256_hex(prefix + rest));
    EXPECT_TRUE(f.content() == prefix + rest) << c.prefix;
  }
}

TEST(HashingAppender, NothingIsAppendedAfterAFailedWrite) {
  // The file-size limit makes the third piece fail part-way, as a full disk would.
  temp_file f("");
  const std::uint64_t limit = 2 * platform::append_piece_size + platform::append_piece_size / 2;
  // The default action of SIGXFSZ ends the process; when ignored, the write fails with EFBIG
  // instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered, so the old value can be set again without privileges.
  rlimit small = old;
  small.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  platform::hashing_appender out(open_append(f.path), 0);
  // The limit covers the whole process, so it is lifted right after this call, before an assertion
  // can leave the test.
  auto first = run_feed(out, bytes(4 * platform::append_piece_size, 4));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(first);
  // rfind from position 0 only tests the start, so the message may go on after the system's text.
  EXPECT_EQ(first.error_text().rfind("File too large", 0), 0u) << first.error_text();
  // With room again, a later piece still is not written: the file keeps what it had at the failure.
  auto again = run_feed(out, bytes(platform::append_piece_size, 5));
  EXPECT_FALSE(again);
  // The file ends exactly at two and a half pieces: the failing piece was written up to the limit,
  // and the second feed added nothing.
  EXPECT_EQ(f.size(), limit);
}

}  // namespace
