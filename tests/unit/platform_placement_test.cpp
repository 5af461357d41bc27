// No-replace placement on a real folder, and on a file system without hard links played by failing link(2).
#include "platform/placement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::platform::placement_calls;

// What a placement came to, as the tests read it: an existing name is an error of kind conflict.
enum class placement_outcome { placed, exists, failed };
struct placement_seen {
  placement_outcome what;
  std::string error;
};
placement_seen seen(const zelk::result<void>& r) {
  if (r) return {placement_outcome::placed, {}};
  if (r.error_kind() == zelk::error_kind::conflict) return {placement_outcome::exists, {}};
  return {placement_outcome::failed, r.error_text()};
}

// The errno the fake link answers with, and how often each call ran.
int link_errno = 0;
int rename_errno = 0;
int link_calls = 0;
int rename_calls = 0;

int failing_link(int, const char*, int, const char*) {
  ++link_calls;
  errno = link_errno;
  return -1;
}

int counted_rename(int from_dir, const char* from, int to_dir, const char* to) {
  ++rename_calls;
  if (rename_errno != 0) {
    errno = rename_errno;
    return -1;
  }
  return zelk::platform::system_placement_calls().rename_noreplace(from_dir, from, to_dir, to);
}

class placement : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-placement-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    link_errno = rename_errno = link_calls = rename_calls = 0;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path write(const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
    return dir / name;
  }
  // Places the staged file `from` (held open from here on) under `to`, both in the test folder.
  placement_seen place(const fs::path& from, const fs::path& to,
                       const placement_calls& calls = zelk::platform::system_placement_calls()) {
    zelk::unique_fd file(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    return place_open(file.get(), from, to, calls);
  }
  placement_seen place_open(int file, const fs::path& from, const fs::path& to,
                            const placement_calls& calls = zelk::platform::system_placement_calls()) {
    zelk::unique_fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return seen(zelk::platform::place_no_replace(
        zelk::platform::placement_request{file, folder.get(), from.filename(), folder.get(), to.filename()}, calls));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(placement, a_hard_link_places_the_file_and_drops_the_staging_name) {
  auto from = write("staged.part", "data");
  auto placed = place(from, dir / "final.txt");
  ASSERT_EQ(placed.what, placement_outcome::placed) << placed.error;
  EXPECT_EQ(read(dir / "final.txt"), "data");
  EXPECT_FALSE(fs::exists(from));
}

TEST_F(placement, an_existing_name_is_never_replaced) {
  auto from = write("staged.part", "new");
  auto to = write("final.txt", "old");
  auto placed = place(from, to);
  EXPECT_EQ(placed.what, placement_outcome::exists);
  EXPECT_EQ(read(to), "old");
  EXPECT_EQ(read(from), "new") << "the staging file is the caller's to remove";
}

TEST_F(placement, a_dangling_link_under_the_final_name_counts_as_taken) {
  auto from = write("staged.part", "new");
  fs::create_symlink(dir / "nowhere", dir / "final.txt");
  EXPECT_EQ(place(from, dir / "final.txt").what, placement_outcome::exists);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// vfat and exFAT answer EPERM, network and FUSE mounts EOPNOTSUPP or ENOSYS: each falls back to the
// refusing rename, which places the file and still never replaces one.
TEST_F(placement, file_systems_without_hard_links_fall_back_to_a_refusing_rename) {
  for (int err : {EPERM, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(err);
    link_errno = err;
    link_calls = rename_calls = 0;
    placement_calls calls{failing_link, counted_rename};
    auto from = write("staged.part", "data");
    fs::remove(dir / "final.txt");
    auto placed = place(from, dir / "final.txt", calls);
    ASSERT_EQ(placed.what, placement_outcome::placed) << placed.error;
    EXPECT_EQ(read(dir / "final.txt"), "data");
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(rename_calls, 1);

    auto again = write("staged.part", "newer");
    EXPECT_EQ(place(again, dir / "final.txt", calls).what, placement_outcome::exists);
    EXPECT_EQ(read(dir / "final.txt"), "data");
  }
}

// Where a rename cannot help (another file system, too many links, no space), the link's own error stands.
TEST_F(placement, other_link_errors_are_reported_without_a_rename) {
  for (int err : {EXDEV, EMLINK, ENOSPC, EACCES}) {
    SCOPED_TRACE(err);
    link_errno = err;
    rename_calls = 0;
    auto from = write("staged.part", "data");
    auto placed = place(from, dir / "final.txt", placement_calls{failing_link, counted_rename});
    EXPECT_EQ(placed.what, placement_outcome::failed);
    EXPECT_EQ(placed.error, std::error_code(err, std::system_category()).message());
    EXPECT_EQ(rename_calls, 0);
    EXPECT_FALSE(fs::exists(dir / "final.txt"));
  }
}

// A file system that also lacks the refusing rename gets no plain rename in its place: the file stays staged.
TEST_F(placement, a_refused_no_replace_rename_is_an_error_not_a_plain_rename) {
  link_errno = EPERM;
  rename_errno = EINVAL;
  auto from = write("staged.part", "data");
  auto placed = place(from, dir / "final.txt", placement_calls{failing_link, counted_rename});
  EXPECT_EQ(placed.what, placement_outcome::failed);
  EXPECT_EQ(placed.error, std::error_code(EINVAL, std::system_category()).message());
  EXPECT_FALSE(fs::exists(dir / "final.txt"));
  EXPECT_EQ(read(from), "data");
}

// Another local user swaps the staging name for a link to a file of theirs choosing, or for another file,
// after the data was written: neither is placed (the final name would be a link, or someone else's data),
// with either placement call, and the link's target is untouched.
TEST_F(placement, a_staging_name_that_no_longer_holds_the_written_file_is_never_placed) {
  auto victim = write("victim.txt", "secret");
  for (int err : {0, EPERM}) {
    SCOPED_TRACE(err);
    link_errno = err;
    placement_calls calls{err == 0 ? zelk::platform::system_placement_calls().link : failing_link, counted_rename};
    for (bool as_link : {true, false}) {
      SCOPED_TRACE(as_link);
      auto from = write("staged.part", "data");
      zelk::unique_fd written(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(written);
      fs::remove(from);
      if (as_link) {
        fs::create_symlink(victim, from);
      } else {
        write("staged.part", "planted");
      }
      auto placed = place_open(written.get(), from, dir / "final.txt", calls);
      EXPECT_EQ(placed.what, placement_outcome::failed);
      EXPECT_EQ(placed.error, zelk::platform::staging_replaced_text);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "final.txt"))) << "nothing under the final name";
      EXPECT_EQ(read(victim), "secret");
      fs::remove(from);
    }
  }
}

}  // namespace
