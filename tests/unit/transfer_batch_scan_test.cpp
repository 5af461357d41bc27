// The batch scan on fixture trees: order, folders, roots' names, limits of depth and entries, links, special
// files, case-folded duplicates and the size limit (on sparse files).
#include "transfer/batch_scan.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zelk::transfer;

// Each test works in a fresh temporary directory, `dir`. The helpers take paths relative to it and
// return full ones, so make_file("r/a.txt") and at("r") speak of the same tree.
class BatchScanTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-batch-scan-test-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so tmpl has to be a writable array and
    // is read into dir only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // With an error_code the removal reports a failure there instead of throwing out of TearDown.
    fs::remove_all(dir, ec);
  }

  // Creates missing parent folders first. The default content is one byte, and the temporary
  // stream is closed at the end of its statement, so the file is complete on disk before the path
  // is returned.
  std::string make_file(const std::string& rel, const std::string& data = "x") {
    auto p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  std::string make_dir(const std::string& rel) {
    auto p = dir / rel;
    fs::create_directories(p);
    return p.string();
  }
  std::string at(const std::string& rel) const { return (dir / rel).string(); }

  // A scan that passes gives a marker text instead of an error, so a refusal that fails to happen
  // shows up as a plain mismatch in the table.
  std::string error_of(const std::vector<std::string>& roots) {
    auto got = scan_batch(roots);
    return got.ok() ? "<scanned>" : got.error_text();
  }

  static std::vector<std::string> relative_paths(const batch_scan& s) {
    std::vector<std::string> out;
    for (const auto& f : s.files) out.push_back(f.relative_path);
    return out;
  }

  fs::path dir;
};

TEST_F(BatchScanTest, SelectionIsSortedBytewiseWithFoldersAndTotals) {
  make_file("sel/photos/a.jpg", "aaaa");
  make_file("sel/photos/2024/b.jpg", "bb");
  auto notes = make_file("sel/notes.txt", "n");
  // The folder root ends in a slash and is still named "photos", and the file root keeps only its
  // last part, "notes.txt". The folder is passed first, yet the files of both roots come back in
  // one sorted list.
  auto got = scan_batch({at("sel/photos/"), notes});
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(got->directories, (std::vector<std::string>{"photos", "photos/2024"}));
  EXPECT_EQ(relative_paths(*got), (std::vector<std::string>{"notes.txt", "photos/2024/b.jpg", "photos/a.jpg"}));
  // 4 bytes of a.jpg, 2 of b.jpg and 1 of notes.txt.
  EXPECT_EQ(got->total_size, 7u);
  EXPECT_EQ(got->file_count, 3u);
  EXPECT_EQ(got->folder_count, 2u);
  // path is where the source lies on disk, while relative_path is built from the root's own name
  // downwards.
  EXPECT_EQ(got->files[0].path, notes);
  EXPECT_EQ(got->files[1].path, at("sel/photos/2024/b.jpg"));
  EXPECT_EQ(write_batch_scan(*got),
            R"({"files":[{"relative_path":"notes.txt","size":1},{"relative_path":"photos/2024/b.jpg","size":2},)"
            R"({"relative_path":"photos/a.jpg","size":4}],"directories":["photos","photos/2024"],)"
            R"("total_size":7,"file_count":3,"folder_count":2})");
}

TEST_F(BatchScanTest, ByteOrderPutsUpperCaseDotAndSpaceBeforeLowerCaseAndSlash) {
  make_file("r/B.txt");
  make_file("r/a.txt");
  make_file("r/a/b");
  make_file("r/a b/x");
  make_file("r/a/x");
  auto got = scan_batch({at("r")});
  ASSERT_TRUE(got.ok()) << got.error_text();
  // The order follows byte values: 'B' (0x42) is below 'a' (0x61), and after the common "r/a" come
  // the space (0x20), the dot (0x2e) and the slash (0x2f). Whole paths are compared, so "r/a b/x"
  // stands before "r/a/b".
  EXPECT_EQ(relative_paths(*got), (std::vector<std::string>{"r/B.txt", "r/a b/x", "r/a.txt", "r/a/b", "r/a/x"}));
  // Here "r/a" is a prefix of "r/a b", and the shorter path sorts first.
  EXPECT_EQ(got->directories, (std::vector<std::string>{"r", "r/a", "r/a b"}));
}

TEST_F(BatchScanTest, EmptyFolderAlone) {
  auto got = scan_batch({make_dir("empty")});
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(write_batch_scan(*got),
            R"({"files":[],"directories":["empty"],"total_size":0,"file_count":0,"folder_count":1})");
}

TEST_F(BatchScanTest, RefusalsNameWhatWasRefused) {
  make_file("one/report.txt");
  make_file("two/Report.TXT");
  make_file("Docs");
  make_dir("docs");
  make_file("withstage/.PARTIAL/x");
  make_dir(".Partial");
  make_file("tree/real.txt");
  fs::create_symlink(at("tree/real.txt"), at("tree/link.txt"));
  // link.txt is met while walking a root, whereas dirlink is itself given as a root; both must be
  // refused.
  fs::create_directory_symlink(at("tree"), at("dirlink"));
  make_dir("fifo");
  ASSERT_EQ(::mkfifo(at("fifo/pipe").c_str(), 0600), 0);
  make_dir("badname");
  // The byte 0xff never occurs in valid UTF-8. The expected text for this file leaves the name
  // out.
  make_file("badname/\xff.bin");
  make_dir("reserved");
  make_file("reserved/nul.txt");
  struct row {
    std::vector<std::string> roots;
    std::string expected;
  };
  // A root ending in "/.." is invalid, but "one/." is taken as "one" and so collides with it. For
  // names that differ only in case the later root is the one reported, and a file and a folder
  // collide just as two files do.
  std::vector<row> rows = {
      {{}, "No files or folders selected"},
      {{"/"}, "Invalid selected path"},
      {{at("one") + "/.."}, "Invalid selected path"},
      {{""}, "Invalid selected path"},
      {{at("bad\xff")}, "Invalid selected path"},
      {{at("one"), at("one") + "/."}, "Duplicate destination: one"},
      {{at(".Partial")}, "Unsupported root name"},
      {{at("withstage")}, "Unsupported filename: .PARTIAL"},
      {{at("one/report.txt"), at("two/Report.TXT")}, "Duplicate destination: Report.TXT"},
      {{at("docs"), at("Docs")}, "Duplicate destination: Docs"},
      {{at("one"), at("one")}, "Duplicate destination: one"},
      {{at("missing")}, "No such file or directory"},
      {{at("tree")}, "Symbolic links are unsupported: " + at("tree/link.txt")},
      {{at("dirlink")}, "Symbolic links are unsupported: " + at("dirlink")},
      {{at("dirlink") + "/"}, "Symbolic links are unsupported: " + at("dirlink")},
      {{at("fifo")}, "Unsupported file type: " + at("fifo/pipe")},
      {{"/dev/null"}, "Unsupported file type: /dev/null"},
      {{at("badname")}, "Unsupported filename"},
      {{at("reserved")}, "Unsupported filename: nul.txt"},
  };
  // The label is guarded because the first row has no roots to index.
  for (const auto& r : rows) EXPECT_EQ(error_of(r.roots), r.expected) << (r.roots.empty() ? "" : r.roots[0]);
}

TEST_F(BatchScanTest, NestingOf64LevelsPassesAnd65Fails) {
  std::string rel = "deep";
  // "deep" plus 64 levels of "d" makes 65 folders, so the root itself does not count as a level.
  for (int i = 0; i < 64; ++i) rel += "/d";
  make_dir(rel);
  auto got = scan_batch({at("deep")});
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(got->folder_count, 65u);
  // A file in the deepest folder is the 65th level, so the limit applies to files as well as
  // folders.
  make_file(rel + "/f");
  EXPECT_EQ(error_of({at("deep")}), "Folder nesting limit exceeded");
}

TEST_F(BatchScanTest, TenThousandEntriesPassAndOneMoreFails) {
  auto root = make_dir("many");
  // 9,999 empty files and the folder holding them make exactly 10,000 entries.
  for (int i = 0; i < 9'999; ++i) std::ofstream(dir / "many" / std::to_string(i));
  auto got = scan_batch({root});
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(got->file_count + got->folder_count, 10'000u);
  // The extra file is a root of its own, which shows that the entries of all roots are counted
  // together.
  make_file("extra.txt");
  EXPECT_EQ(error_of({root, at("extra.txt")}), "Batch entry limit exceeded");
}

TEST_F(BatchScanTest, FileOf100GBPassesAndOneByteMoreFails) {
  make_dir("big");
  for (auto [name, size] : {std::pair{"exact", 100'000'000'000LL}, std::pair{"over", 100'000'000'001LL}}) {
    std::ofstream(dir / "big" / name);
    // truncate extends the empty file without writing data, so the size is reported in full while
    // hardly any disk space is used.
    ASSERT_EQ(::truncate(at(std::string("big/") + name).c_str(), size), 0);
  }
  auto exact = scan_batch({at("big/exact")});
  ASSERT_TRUE(exact.ok()) << exact.error_text();
  EXPECT_EQ(exact->total_size, 100'000'000'000u);
  // Scanning the folder meets both files; only the one above the limit is named, by its relative
  // path.
  EXPECT_EQ(error_of({at("big")}), "File exceeds 100 GB: big/over");
}

TEST(BatchName, StagingFolderInAnyCaseIsNoBatchName) {
  EXPECT_TRUE(is_valid_batch_name("a.txt"));
  // The comparison is with the whole name, so one more letter makes it an ordinary name.
  EXPECT_TRUE(is_valid_batch_name(".partials"));
  EXPECT_FALSE(is_valid_batch_name(".partial"));
  EXPECT_FALSE(is_valid_batch_name(".PaRtIaL"));
  EXPECT_FALSE(is_valid_batch_name("a:b"));
  EXPECT_FALSE(is_valid_batch_name(""));
}

}  // namespace
