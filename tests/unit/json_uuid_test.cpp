// UUID text forms accepted and refused, the written forms and random version-4 values.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "json/uuid.hpp"

namespace {

// Checks that UUID texts in four forms parse to the same bytes, that other texts are refused with
// an exact reason, and that random and compared values behave. Accepted forms are plain digits,
// hyphenated, braced and URN, and each is written back as `hyphenated()` and `simple()` in lower
// case. Refusals fall into wrong characters, wrong group count, wrong group length and wrong total
// length. This constant is the hyphenated text that the accepted forms must yield.
constexpr const char* expected_hyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsTheFourFormsInEitherCase) {
  const char* forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10b1-426F-9247-BB680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
      "Urn:Uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    auto u = zelk::uuid::parse(form);
    ASSERT_TRUE(u.ok()) << form << ": " << u.error_text();
    EXPECT_EQ(u->hyphenated(), expected_hyphenated) << form;
    EXPECT_EQ(u->simple(), "67e5504410b1426f9247bb680e5fe0c8") << form;
  }
  auto u = zelk::uuid::parse(expected_hyphenated);
  // Bytes are stored in the order of the text: the first two digits go to byte 0, the last two to
  // byte 15.
  EXPECT_EQ(u->bytes[0], 0x67);
  EXPECT_EQ(u->bytes[15], 0xc8);
}

TEST(Uuid, RefusesEverythingElseWithATextThatSaysWhy) {
  struct bad_case {
    const char* input;
    const char* text;
  };
  const std::string bad_char = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], ";
  // Total length is judged only for bare text without hyphens; braces or the URN prefix demand
  // five groups, so 32 digits in braces count as one. The group count is checked before group
  // lengths: `9247bb680e5fe0c8` is too long for a group, but the text says 4 groups. Groups are
  // numbered from 0.
  const bad_case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"{}", "invalid group count: expected 5, found 1"},
  };
  for (const auto& c : cases) {
    auto u = zelk::uuid::parse(c.input);
    ASSERT_FALSE(u.ok()) << c.input;
    EXPECT_EQ(u.error_text(), c.text) << c.input;
  }
  // Character positions count from 1 over the whole input, prefix included: `urn:uuid:` has 9
  // characters, so the brace after it is at 10. A wrong character wins over a wrong length, as in
  // the last case. The literal starting with an accented letter is split because a hex escape
  // would swallow the digits that follow.
  const std::pair<const char*, std::string> char_cases[] = {
      {"67z55044-10b1-426f-9247-bb680e5fe0c8", "found `z` at 3"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "found `{` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8}", "found `}` at 37"},
      {"uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "found `u` at 1"},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", "found `{` at 10"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "found ` ` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", "found `\xc3\xa9` at 36"},
      {"\xc3\xa9" "7e55044-10b1-426f-9247-bb680e5fe0c8", "found `\xc3\xa9` at 1"},
      {"6\xff", "found `\\xff` at 2"},
  };
  for (const auto& [input, tail] : char_cases) {
    auto u = zelk::uuid::parse(input);
    ASSERT_FALSE(u.ok()) << input;
    EXPECT_EQ(u.error_text(), bad_char + tail) << input;
  }
}

TEST(Uuid, Version4ValuesAreRandomWithVersionAndVariantBitsSet) {
  std::set<zelk::uuid> ordered;
  std::unordered_set<zelk::uuid> hashed;
  for (int i = 0; i < 64; ++i) {
    zelk::uuid u = zelk::uuid::v4();
    // The high half of byte 6 is the version. The top two bits of byte 8 are binary 10, which
    // leaves 8, 9, a or b as its first digit; these digits land at index 14 and 19 of the
    // hyphenated text.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    std::string h = u.hyphenated();
    EXPECT_EQ(h[14], '4');
    EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos);
    EXPECT_EQ(zelk::uuid::parse(h)->bytes, u.bytes);
    ordered.insert(u);
    hashed.insert(u);
  }
  // A repeated value would shrink both sets. One relies on ordering, the other on hash and
  // equality.
  EXPECT_EQ(ordered.size(), 64u);
  EXPECT_EQ(hashed.size(), 64u);
}

TEST(Uuid, CompareByBytes) {
  auto a = zelk::uuid::parse("00000000000000000000000000000001").value();
  auto b = zelk::uuid::parse("00000000-0000-0000-0000-000000000001").value();
  auto c = zelk::uuid::parse("10000000000000000000000000000000").value();
  EXPECT_EQ(a, b);
  // The 1 is in the last byte of `a`, while `c` has 0x10 in its first, so this holds only if the
  // first byte weighs most.
  EXPECT_LT(a, c);
  EXPECT_EQ(std::hash<zelk::uuid>{}(a), std::hash<zelk::uuid>{}(b));
  EXPECT_EQ(zelk::uuid{}.hyphenated(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
