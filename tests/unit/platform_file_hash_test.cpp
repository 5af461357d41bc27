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

class FileHash : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-file-hash-XXXXXX";
    fd_ = ::mkstemp(pattern);
    ASSERT_GE(fd_, 0);
    ::unlink(pattern);
    for (std::size_t i = 0; i < 10'000; ++i) data_.push_back(static_cast<char>(i * 7 + 3));
    ASSERT_EQ(::write(fd_, data_.data(), data_.size()), static_cast<ssize_t>(data_.size()));
  }
  void TearDown() override { ::close(fd_); }

  int fd_ = -1;
  std::string data_;
};

TEST_F(FileHash, OutcomesAgainstTheExpectedLength) {
  struct row {
    std::uint64_t length;
    bool to_end;
    file_hash_read::outcome what;
    std::uint64_t bytes;
  };
  const row rows[] = {
      {10'000, true, file_hash_read::complete, 10'000}, {9'999, true, file_hash_read::longer, 10'000},
      {10'001, true, file_hash_read::shorter, 10'000},  {4'321, false, file_hash_read::complete, 4'321},
      {10'001, false, file_hash_read::shorter, 10'000}, {0, false, file_hash_read::complete, 0},
  };
  for (const auto& r : rows) {
    sha256 digest;
    file_hash_options options;
    options.read_size = 1000;
    options.to_end = r.to_end;
    auto read = hash_file_prefix(fd_, r.length, digest, options);
    EXPECT_EQ(read.what, r.what) << r.length << " " << r.to_end;
    EXPECT_EQ(read.bytes, r.bytes) << r.length << " " << r.to_end;
    if (r.what == file_hash_read::complete) {
      EXPECT_EQ(digest.final_hex(), sha256_hex(data_.substr(0, r.length)));
    }
  }
  EXPECT_EQ(::lseek(fd_, 0, SEEK_CUR), 10'000) << "the descriptor's own offset is left alone";
}

TEST_F(FileHash, ProgressAfterEveryReadUpToTheWhole) {
  sha256 digest;
  std::vector<std::uint64_t> seen;
  file_hash_options options;
  options.read_size = 4096;
  options.progress = [&](std::uint64_t n) { seen.push_back(n); };
  auto read = hash_file_prefix(fd_, data_.size(), digest, options);
  ASSERT_EQ(read.what, file_hash_read::complete);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{4096, 8192, 10'000}));
}

TEST(FileHashFailure, AClosedDescriptorFailsWithTheSystemsText) {
  sha256 digest;
  auto read = hash_file_prefix(-1, 10, digest, {});
  EXPECT_EQ(read.what, file_hash_read::failed);
  EXPECT_EQ(read.error, "Bad file descriptor");
}

}  // namespace
}  // namespace zelk::platform
