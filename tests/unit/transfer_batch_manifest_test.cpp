// The manifest rules as one table (order of failures, case-folded duplicates, parents, digests, sizes),
// the locale-free lower-case mapping, and the canonical form the batch approval's digest is taken over.
#include "transfer/batch_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.hpp"

namespace {

using namespace zelk::transfer;

// Sixty-four digits, the length the digest rule accepts, so a row about some other rule is not
// stopped by its digest.
const std::string hex_a(64, 'a');

// The defaults form an entry that passes the size and digest rules; a row spells out just the
// fields it is about.
manifest_file file(std::string path, std::uint64_t size = 1, std::string sha = hex_a) {
  manifest_file f;
  f.relative_path = std::move(path);
  f.size = size;
  f.sha256 = std::move(sha);
  return f;
}

// Nothing is checked here, so broken combinations reach validate_manifest as written.
transfer_manifest manifest(std::vector<manifest_file> files, std::vector<std::string> dirs) {
  transfer_manifest m;
  m.files = std::move(files);
  m.directories = std::move(dirs);
  return m;
}

struct row {
  const char* label;
  transfer_manifest m;
  std::string expected;  // empty: valid
};

// The rows together fix the order: entry count, directories, then for a file its duplicates, size
// and digest, and missing parents only once the entries themselves have passed. Duplicates are
// compared case-folded but parents exactly: docs clashes with Docs, while A does not serve as the
// parent of a/b.txt.
TEST(BatchManifest, RulesAnswerTheFirstFailureInOrder) {
  // Capital letters among the digits show that the digest rule accepts either case.
  const std::string upper_hex = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Rows with two faults show which one is answered. With directory "x/" and file "a/../b" both
  // are bad, and the expected text names the directory. With f and an oversized F, the duplicate
  // is reported and the size is not.
  std::vector<row> rows = {
      {"nothing at all", manifest({}, {}), "Invalid batch entry count"},
      {"directories only", manifest({}, {"a"}), ""},
      {"a bad directory wins over a bad file", manifest({file("a/../b")}, {"x/"}), "Invalid directory path"},
      {"directory a and A", manifest({}, {"a", "A"}), "Duplicate directory"},
      {"directory docs and file Docs", manifest({file("Docs")}, {"docs"}), "Duplicate destination"},
      {"files x.txt and X.TXT", manifest({file("x.txt"), file("X.TXT")}, {}), "Duplicate destination"},
      {"non-ASCII letters that differ in case", manifest({file("Ä.txt"), file("ä.txt")}, {}),
       "Duplicate destination"},
      {"a final capital sigma lowers to the final form", manifest({file("ΟΔΟΣ"), file("οδος")}, {}),
       "Duplicate destination"},
      {"a/b.txt without a", manifest({file("a/b.txt")}, {}), "Missing parent directory"},
      {"a/b.txt with A declared", manifest({file("a/b.txt")}, {"A"}), "Missing parent directory"},
      {"parent declared after its child", manifest({file("a/b/c.txt")}, {"a/b", "a"}), ""},
      {"missing parent of a directory", manifest({}, {"a/b"}), "Missing parent directory"},
      {"missing parent only after every entry passed", manifest({file("q/x"), file("bad\\name")}, {}),
       "Invalid file path"},
      {".partial component in any case", manifest({file("a/.PARTIAL/x")}, {"a"}), "Invalid file path"},
      {".partial directory", manifest({}, {".Partial"}), "Invalid directory path"},
      {"empty component", manifest({file("a//b")}, {"a"}), "Invalid file path"},
      {"dot-dot component", manifest({file("..")}, {}), "Invalid file path"},
      {"reserved device name", manifest({file("a/NUL.txt")}, {"a"}), "Invalid file path"},
      {"leading slash", manifest({file("/etc/passwd")}, {}), "Invalid file path"},
      {"100 GB exactly", manifest({file("big", 100'000'000'000ULL)}, {}), ""},
      {"one byte over 100 GB", manifest({file("big", 100'000'000'001ULL)}, {}), "File exceeds 100 GB"},
      {"size is checked before the digest", manifest({file("big", 100'000'000'001ULL, "zz")}, {}),
       "File exceeds 100 GB"},
      {"digest of 63 digits", manifest({file("f", 1, std::string(63, 'a'))}, {}), "Invalid SHA-256 hash"},
      {"digest with a non-hex letter", manifest({file("f", 1, std::string(63, 'a') + "g")}, {}),
       "Invalid SHA-256 hash"},
      {"upper-case digest", manifest({file("f", 1, upper_hex)}, {}), ""},
      {"duplicate checked before size", manifest({file("f"), file("F", 100'000'000'001ULL)}, {}),
       "Duplicate destination"},
  };
  for (const auto& r : rows) {
    // On success the result holds the total size, on failure the text of the rule that was broken.
    auto got = validate_manifest(r.m);
    // A manifest that passes by mistake is compared as "<valid>", so the failure message says so
    // and no error text is asked of a successful result.
    if (r.expected.empty())
      EXPECT_TRUE(got.ok()) << r.label << ": " << (got.ok() ? "" : got.error_text());
    else
      EXPECT_EQ(got.ok() ? std::string("<valid>") : got.error_text(), r.expected) << r.label;
  }
}

// Files and directories share one limit: 9,999 files and 1 directory make 10,000 and pass, and a
// second directory makes 10,001.
TEST(BatchManifest, EntryCountLimitIsTenThousand) {
  transfer_manifest m;
  // The number in the name keeps the paths distinct; otherwise the duplicate rule would answer
  // before the limit is put to the test.
  for (int i = 0; i < 9'999; ++i) m.files.push_back(file("f" + std::to_string(i)));
  m.directories.push_back("d");
  EXPECT_TRUE(validate_manifest(m).ok());
  // The same manifest grows by one valid directory, so nothing but the count can explain the new
  // verdict.
  m.directories.push_back("e");
  auto over = validate_manifest(m);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error_text(), "Invalid batch entry count");
}

TEST(BatchManifest, TotalIsTheSumOfTheFileSizes) {
  // 3 + 7 + 0 = 10, and the zero shows that an empty file is allowed. Directory d is declared
  // because d/b would otherwise lack its parent.
  auto total = validate_manifest(manifest({file("a", 3), file("d/b", 7), file("c", 0)}, {"d"}));
  ASSERT_TRUE(total.ok()) << total.error_text();
  EXPECT_EQ(*total, 10u);
}

TEST(BatchManifest, LowerCaseIsTheFullMappingOfTheRootLocale) {
  EXPECT_EQ(unicode_lower("ABC.TXT"), "abc.txt");
  // These letters take two bytes each in UTF-8, so a mapping that worked byte by byte over ASCII
  // would leave them unchanged.
  EXPECT_EQ(unicode_lower("ÄÖÜ"), "äöü");
  // Full mapping: capital I with dot above lowers to i followed by a combining dot (two code points);
  // a Turkish locale would give a plain i, so this also shows the locale plays no part.
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
  // Turkish rules would give a dotless i here, the counterpart of the case above.
  EXPECT_EQ(unicode_lower("I"), "i");
  EXPECT_EQ(unicode_lower(""), "");
}

// The digest's capital B's come back as capitals: writing does not fold case, so two manifests
// that differ only there have different written forms.
TEST(BatchManifest, CanonicalFormIsCompactInDeclaredKeyOrder) {
  auto m = manifest({file("d/a.txt", 10, std::string(64, 'B'))}, {"d"});
  EXPECT_EQ(write_manifest(m),
            R"({"files":[{"relative_path":"d/a.txt","size":10,"sha256":")" + std::string(64, 'B') +
                R"("}],"directories":["d"]})");
}

TEST(BatchManifest, DigestDoesNotDependOnKeyOrderSpacingOrTheArrayForm) {
  const std::string sha(64, 'c');
  // The same manifest three times: compact, with reversed keys, spaces and an unknown key, and as
  // arrays whose positions stand for the keys (relative_path, size, sha256, then files before
  // directories).
  std::vector<std::string> bodies = {
      R"({"files":[{"relative_path":"d/x","size":5,"sha256":")" + sha + R"("}],"directories":["d"]})",
      R"( { "directories" : [ "d" ] ,
            "files" : [ { "sha256" : ")" + sha + R"(" , "size" : 5 , "relative_path" : "d/x", "extra": 1 } ] } )",
      R"([[["d/x",5,")" + sha + R"("]],["d"]])",
  };
  std::string first;
  for (const auto& body : bodies) {
    auto read = zelk::json::read<transfer_manifest>(body);
    ASSERT_TRUE(read.ok()) << body;
    auto digest = manifest_digest(*read);
    EXPECT_EQ(digest.size(), 64u);
    // The first body sets the reference and the later ones are compared with it; no fixed digest
    // is written down here.
    if (first.empty()) first = digest;
    EXPECT_EQ(digest, first) << body;
  }
}

// The words are fixed and only the numbers vary, so a count of one still reads "1 files".
TEST(BatchManifest, ApprovalNameIsAlwaysPlural) {
  EXPECT_EQ(batch_approval_name(3, 2), "Batch: 3 files, 2 directories");
  EXPECT_EQ(batch_approval_name(1, 0), "Batch: 1 files, 0 directories");
}

}  // namespace

namespace {

// Turns a result into one string so that two readers can be compared with a single EXPECT_EQ.
// Success is shown through the canonical form, and failure carries its kind, so equal texts of
// different kinds still count as a difference.
std::string outcome(const zelk::result<transfer_manifest>& r) {
  if (r) return "ok: " + write_manifest(*r);
  switch (r.error_kind()) {
    case zelk::error_kind::invalid: return "syntax: " + r.error_text();
    case zelk::error_kind::unprocessable: return "shape: " + r.error_text();
    // A kind outside the two expected ones stays visible in the comparison.
    default: return "other kind: " + r.error_text();
  }
}

// The tree reader supplies the expected outcome for each text. Among the edge cases are
// 18446744073709551616, one past the largest 64-bit size, a key spelled with an escape that still
// means "files", a wrong value on the third line to test positions, and a shape fault followed by
// a syntax fault to test which is reported.
TEST(BatchManifest, OfferReaderGivesTheTreeReadersRecordsAndTexts) {
  // Each text read both ways: the same records, or the same failure with the same position.
  const std::vector<std::string> texts = {
      R"({"files":[{"relative_path":"a.txt","size":1,"sha256":"x"}],"directories":["d"]})",
      R"({"directories":[],"files":[["a",2,"y"]],"other":{"deep":[[[1]]]}})",
      R"([[["a",2,"y"]],["d"]])",
      R"({"files":[]})",
      R"({"files":[],"directories":[],"files":[]})",
      R"({"files":[{"relative_path":"a","size":1,"sha256":"x","size":2}],"directories":[]})",
      R"({"files":[["a",1]],"directories":[]})",
      R"([[],[],[]])",
      R"({"files":[{"relative_path":"a","size":-1,"sha256":"x"}],"directories":[]})",
      R"({"files":[{"relative_path":"a","size":1.5,"sha256":"x"}],"directories":[]})",
      R"({"files":[{"relative_path":"a","size":18446744073709551616,"sha256":"x"}],"directories":[]})",
      R"({"files":"many","directories":[]})",
      R"({"files":[0,0,0],"directories":[]})",
      R"({"files":[],"directories":[{"a":1}]})",
      R"({"files":[],"directories":[null]})",
      "{\"files\":[],\n\"directories\":[\"a\",\n  7]}",
      R"({"files":"wrong shape first","directories":[] ,})",
      R"({"files":[],"directories":[]} x)",
      R"({"fi\u006ces":[],"directories":["\ud83d\ude00"]})",
      R"(5)",
      R"("text")",
      "",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& text : texts) {
    // Cut to 80 characters because the nested brackets alone run to 400.
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(outcome(read_manifest(text)), outcome(zelk::json::read<transfer_manifest>(text)));
  }
}

TEST(BatchManifest, OfferReaderKeepsNoMoreEntriesThanTheCountRuleCanAccept) {
  // 30,000 directories: the tree holds them all, the offer reader one more than the limit, and the verdict
  // is the same.
  std::string text = R"({"files":[["f",1,")" + hex_a + R"("]],"directories":[)";
  // The comma goes in front of each name but the first, giving "d0","d1" and so on with no
  // trailing comma.
  for (int i = 0; i < 30'000; ++i) text += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  text += "]}";
  auto read = read_manifest(text);
  ASSERT_TRUE(read.ok()) << outcome(read);
  const auto& kept = *read;
  // One file and the directories d0 to d9999 make 10,001 entries, one past the limit of 10,000.
  EXPECT_EQ(kept.files.size() + kept.directories.size(), max_batch_entries + 1);
  // The last one kept is d9999, so entries are kept from the front in the order they were read.
  EXPECT_EQ(kept.directories.back(), "d" + std::to_string(max_batch_entries - 1));
  // The one surplus entry is what lets the count rule refuse; a reader that stopped at exactly the
  // limit would turn this offer into a valid, shortened one.
  auto verdict = validate_manifest(kept);
  ASSERT_FALSE(verdict.ok());
  EXPECT_EQ(verdict.error_text(), invalid_entry_count_text);
}

}  // namespace
