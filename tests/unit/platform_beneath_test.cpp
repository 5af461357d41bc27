// Opening beneath a folder descriptor on a real tree with planted links, through openat2 and through the
// component walk the kernel-less fallback uses: links refused everywhere, nothing made outside, long paths.
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zelk::unique_fd;
namespace platform = zelk::platform;

// Checks opening, creating, locating and removing paths relative to a folder descriptor, with
// symbolic links planted to lead out of that folder. The fixture builds a temporary tree with
// `root`, where the tests work, and `outside`, which must stay as it was. Each test runs twice,
// the parameter choosing between openat2 and the component walk, and both must give the same
// results. Tests that could reach outside end by comparing that folder with its first state.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that can't be opened reads as an empty string, so a lost `secret` shows up as a
  // mismatch.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs each test once through openat2 and once through the component walk.
class beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zelk-beneath-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    top = pattern;
    root = top / "root";
    outside = top / "outside";
    fs::create_directories(root / "real");
    fs::create_directories(outside / "x");
    std::ofstream(root / "real" / "file.txt") << "inside";
    std::ofstream(outside / "secret") << "secret";
    fs::create_symlink(outside, root / "link_dir");
    fs::create_symlink(outside / "secret", root / "link_file");
    // Resolved from `root/real`, where the link lives: two steps up lead to `top`, then down into
    // `outside`. The other two links have absolute targets, so both kinds are covered.
    fs::create_symlink("../../outside/secret", root / "real" / "relative_link");
    dir = platform::open_folder(root, false);
    ASSERT_TRUE(dir);
    // This switch is not tied to `dir` or the fixture, so TearDown has to turn it off again for
    // whatever runs next.
    platform::force_component_walk(GetParam());
  }
  void TearDown() override {
    platform::force_component_walk(false);
    // With an error code, a failed cleanup neither throws nor fails the test.
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  // The outside folder exactly as the fixture made it.
  void expect_outside_untouched() {
    // Directory order is unspecified, hence the sort. The empty folder `x` is there to catch
    // creation through a link: making `link_dir/x/y` would add a third name, `x/y`.
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(outside)) names.push_back(fs::relative(e.path(), outside).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"secret", "x"}));
    EXPECT_EQ(read(outside / "secret"), "secret");
  }

  fs::path top, root, outside;
  unique_fd dir;
};

TEST_P(beneath, links_dot_dot_and_absolute_paths_are_refused_wherever_they_are) {
  struct row {
    std::string path;
    int flags;
    int expected_errno;  // 0: opens
  };
  // ELOOP means a link was met, at the end or on the way; EXDEV means the path is absolute or uses
  // `..`, even where it would come back inside, as `real/../real/file.txt` does. Exclusive
  // creation on `link_file` gives EEXIST because the name is taken, whereas `link_dir/new.txt`
  // fails earlier, at the link. Doubled slashes and `.` are harmless.
  const std::vector<row> rows = {
      {"real/file.txt", O_RDONLY, 0},
      {"real//./file.txt", O_RDONLY, 0},
      {"real", O_RDONLY | O_DIRECTORY, 0},
      {"link_file", O_RDONLY, ELOOP},
      {"link_file", O_PATH, ELOOP},
      {"link_file", O_WRONLY | O_APPEND, ELOOP},
      {"link_dir/secret", O_RDONLY, ELOOP},
      {"link_dir", O_RDONLY | O_DIRECTORY, ELOOP},
      {"real/relative_link", O_RDONLY, ELOOP},
      {"link_dir/new.txt", O_WRONLY | O_CREAT | O_EXCL, ELOOP},
      {"link_file", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"real/../real/file.txt", O_RDONLY, EXDEV},
      {"..", O_RDONLY | O_DIRECTORY, EXDEV},
      {(outside / "secret").string(), O_RDONLY, EXDEV},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // Cleared so that an error left by an earlier row can't pass for this one.
    errno = 0;
    unique_fd fd = platform::open_beneath(dir.get(), r.path, r.flags, 0644);
    if (r.expected_errno == 0) {
      EXPECT_TRUE(fd) << std::strerror(errno);
    } else {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, r.expected_errno) << std::strerror(errno);
    }
  }
  expect_outside_untouched();
}

TEST_P(beneath, folders_are_made_but_never_through_a_link) {
  unique_fd made = platform::make_folders_beneath(dir.get(), "a/b/c", 0755);
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_TRUE(platform::make_folders_beneath(dir.get(), "a/b/c", 0755)) << "existing folders are fine";

  // A link is refused in the middle and also as the last component, even though `link_dir` leads
  // to an existing folder. The last path fails because a regular file stands where a folder is
  // needed.
  for (std::string path : {"link_dir/x/y", "link_dir", "real/relative_link/y", "real/file.txt/y"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(platform::make_folders_beneath(dir.get(), path, 0755));
  }
  expect_outside_untouched();

  auto at = platform::locate_beneath(dir.get(), "link_dir/secret");
  EXPECT_FALSE(at);
  EXPECT_EQ(errno, ELOOP);
  // The last component need not exist: `new.txt` is never created. Its folder must, so this relies
  // on `a/b/c` made above.
  at = platform::locate_beneath(dir.get(), "a/b/c/new.txt");
  ASSERT_TRUE(at);
  EXPECT_EQ(at.name, "new.txt");
}

// Every component within NAME_MAX, the whole well past PATH_MAX: made, opened and located all the same.
TEST_P(beneath, paths_longer_than_path_max_work) {
  std::string deep;
  // Twenty names of 250 characters and 19 slashes make 5019, above the 4096 of PATH_MAX, while
  // each name stays under the NAME_MAX of 255.
  for (int i = 0; i < 20; ++i) deep += (deep.empty() ? "" : "/") + std::string(250, static_cast<char>('a' + i));
  ASSERT_GT(deep.size(), 4096u);
  ASSERT_TRUE(platform::make_folders_beneath(dir.get(), deep, 0755)) << std::strerror(errno);
  const std::string file = deep + "/" + std::string(200, 'z');
  unique_fd created = platform::open_beneath(dir.get(), file, O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(created) << std::strerror(errno);
  ASSERT_EQ(::write(created.get(), "deep", 4), 4);
  unique_fd again = platform::open_beneath(dir.get(), file, O_RDONLY);
  ASSERT_TRUE(again) << std::strerror(errno);
  // Zero-filled and larger than the 4 bytes expected, so the text is terminated when it is turned
  // into a string.
  char buf[8] = {};
  EXPECT_EQ(::read(again.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf), "deep");
  auto at = platform::locate_beneath(dir.get(), file);
  ASSERT_TRUE(at) << std::strerror(errno);
  EXPECT_EQ(at.name, std::string(200, 'z'));
}

TEST_P(beneath, removing_a_tree_removes_links_in_it_not_what_they_name) {
  fs::create_directories(root / "tree" / "sub");
  std::ofstream(root / "tree" / "sub" / "f") << "x";
  fs::create_symlink(outside, root / "tree" / "sub" / "to_outside");
  fs::create_symlink(outside / "secret", root / "tree" / "to_secret");
  EXPECT_EQ(platform::remove_tree_at(dir.get(), "tree"), 0) << std::strerror(errno);
  // symlink_status looks at the name itself. A plain `exists` would follow a link and answer for
  // its target, which matters for `link_dir` below.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
  EXPECT_EQ(platform::remove_tree_at(dir.get(), "link_dir"), 0) << "a link named as the tree goes itself";
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link_dir")));
  // A tree that isn't there counts as removed.
  EXPECT_EQ(platform::remove_tree_at(dir.get(), "missing"), 0);
  expect_outside_untouched();
}

// The parameter is what SetUp passes to `force_component_walk`; the names make it visible in the
// test output which way failed.
INSTANTIATE_TEST_SUITE_P(resolution, beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "component_walk" : "openat2"; });

}  // namespace
