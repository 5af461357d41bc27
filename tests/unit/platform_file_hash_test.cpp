// The one file hasher: exact, longer and shorter files, prefixes, progress, and a failing descriptor.
#include "platform/file_hash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zelk::platform {
namespace {

// A temporary file of `size` patterned bytes; files from overlapped_hash_threshold on are read ahead by a
// helper thread, smaller ones by turns, so each test runs on both sizes.
struct patterned_file {
  // Stays or becomes -1 when the file could not be created or filled; tests check it before using
  // the data.
  int fd = -1;
  std::string data;
  explicit patterned_file(std::size_t size) {
    char pattern[] = "/tmp/zelk-file-hash-XXXXXX";
    // The name is unlinked right after this, so the file lives only as long as its descriptor and
    // nothing is left behind if a test aborts.
    fd = ::mkstemp(pattern);
    ::unlink(pattern);
    data.resize(size);
    // i * 7 + 3 alone repeats every 256 bytes; i >> 16 shifts the pattern by one every 65,536
    // bytes. Byte 0 is 3 and byte 65,536 is 4, so exchanging neighbouring 64 KiB blocks changes
    // the digest.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3 + (i >> 16));
    if (fd >= 0 && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      ::close(fd);
      fd = -1;
    }
  }
  ~patterned_file() {
    if (fd >= 0) ::close(fd);
  }
};

const std::size_t file_sizes[] = {10'000, overlapped_hash_threshold + 10'000};

TEST(FileHash, OutcomesAgainstTheExpectedLength) {
  struct row {
    // With size 10,000, -5'679 asks for 4,321 bytes: a prefix that ends inside the fifth read of
    // 1,000.
    std::int64_t length_from_size;  // the expected length, relative to the file's size
    bool to_end;
    file_hash_read::outcome what;
    // A file that is longer than expected by one byte still reports its full size here, so the
    // byte that gave it away is counted too.
    std::int64_t bytes_from_size;
  };
  const row rows[] = {
      {0, true, file_hash_read::complete, 0},       {-1, true, file_hash_read::longer, 0},
      {1, true, file_hash_read::shorter, 0},        {-5'679, false, file_hash_read::complete, -5'679},
      {1, false, file_hash_read::shorter, 0},
  };
  for (std::size_t size : file_sizes) {
    patterned_file f(size);
    ASSERT_GE(f.fd, 0);
    for (const auto& r : rows) {
      // The sum is made in signed numbers because the offset may be negative.
      auto length = static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + r.length_from_size);
      sha256 digest;
      file_hash_options options;
      options.read_size = 1000;
      options.to_end = r.to_end;
      auto read = hash_file_prefix(f.fd, length, digest, options);
      ASSERT_TRUE(read.ok()) << read.error_text();
      EXPECT_EQ(read->what, r.what) << size << " " << length << " " << r.to_end;
      EXPECT_EQ(read->bytes, static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + r.bytes_from_size))
          << size << " " << length << " " << r.to_end;
      if (r.what == file_hash_read::complete) {
        EXPECT_EQ(digest.final_hex(), sha256_hex(f.data.substr(0, length)));
      }
    }
    // Without to_end, bytes past the asked length do not matter, so a zero length is complete even
    // on a file with content.
    sha256 none;
    file_hash_options exact;
    exact.to_end = false;
    EXPECT_EQ(hash_file_prefix(f.fd, 0, none, exact)->what, file_hash_read::complete);
    // The constructor's write left the offset at the end of the data; seeking by 0 from SEEK_CUR
    // reads it without moving it.
    EXPECT_EQ(::lseek(f.fd, 0, SEEK_CUR), static_cast<off_t>(size)) << "the descriptor's own offset is left alone";
  }
}

TEST(FileHash, ProgressAfterEveryReadUpToTheWhole) {
  for (std::size_t size : file_sizes) {
    patterned_file f(size);
    ASSERT_GE(f.fd, 0);
    sha256 digest;
    std::vector<std::uint64_t> seen;
    file_hash_options options;
    options.read_size = 4096;
    options.progress = [&](std::uint64_t n) { seen.push_back(n); };
    auto read = hash_file_prefix(f.fd, f.data.size(), digest, options);
    ASSERT_TRUE(read.ok()) << read.error_text();
    ASSERT_EQ(read->what, file_hash_read::complete);
    std::vector<std::uint64_t> expected;
    // For 10,000 bytes this expects 4,096, 8,192 and then 10,000. The strict comparison keeps a
    // size that is a multiple of 4,096 from being listed twice.
    for (std::uint64_t at = 4096; at < size; at += 4096) expected.push_back(at);
    expected.push_back(size);
    EXPECT_EQ(seen, expected) << size;
  }
}

TEST(FileHashFailure, AClosedDescriptorFailsWithTheSystemsText) {
  // One length for each way of reading: the threshold itself is the first to use the helper
  // thread, whose error must reach the caller just the same.
  for (std::uint64_t length : {std::uint64_t{10}, overlapped_hash_threshold}) {
    sha256 digest;
    auto read = hash_file_prefix(-1, length, digest, {});
    ASSERT_FALSE(read.ok()) << length;
    EXPECT_EQ(read.error_text(), "Bad file descriptor") << length;
    EXPECT_EQ(read.error_kind(), zelk::error_kind::failed) << length;
  }
}

}  // namespace
}  // namespace zelk::platform
