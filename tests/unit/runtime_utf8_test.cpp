// The one UTF-8 decoder: the well-formed table's edges, decoded values, and replacement of ill-formed parts.
#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk::utf8 {
namespace {

TEST(Utf8, SequenceLengthsAtTheEdgesOfTheWellFormedTable) {
  struct row {
    std::string bytes;
    std::size_t length;
  };
  // A length of 0 means that no well-formed sequence starts at the first byte. Neighbouring rows
  // sit on either side of a limit: E0 A0 80 is accepted with 3, while E0 9F BF would be a longer
  // form of a two-byte value and gives 0.
  const row rows[] = {
      {"\x7F", 1},         {"\xC2\x80", 2},         {"\xDF\xBF", 2},          {"\xE0\xA0\x80", 3},
      {"\xED\x9F\xBF", 3}, {"\xEE\x80\x80", 3},     {"\xF0\x90\x80\x80", 4},  {"\xF4\x8F\xBF\xBF", 4},
      {"\xC0\x80", 0},     {"\xC1\xBF", 0},         {"\xE0\x9F\xBF", 0},      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xED\xA0\x80", 0}, {"\xED\xBF\xBF", 0},                                                        // surrogates
      {"\xF4\x90\x80\x80", 0}, {"\xF5\x80\x80\x80", 0},                                                // past U+10FFFF
      {"\x80", 0},         {"\xC2", 0},             {"\xE1\x80", 0},          {"\xF1\x80\x80", 0},      // cut
      {"\xC2\x41", 0},     {"\xFF", 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sequence_length(r.bytes, 0), r.length) << testing::PrintToString(r.bytes);
    EXPECT_EQ(decode(r.bytes).has_value(), r.length != 0);
    // Each accepted row is exactly one sequence, so its length equals its size. Refused rows have
    // length 0 but are not empty, so they must come out as invalid.
    EXPECT_EQ(is_valid(r.bytes), r.length == r.bytes.size());
  }
  EXPECT_EQ(sequence_length("a", 1), 0u) << "past the end";
}

TEST(Utf8, DecodedValues) {
  EXPECT_EQ(decode("A")->value, U'A');
  EXPECT_EQ(decode("\xC3\xA9")->value, U'\u00E9');
  EXPECT_EQ(decode("\xE3\x80\x80")->value, U'\u3000');
  // The second argument is a byte offset: decoding starts after the x, and the reported length
  // counts only the four bytes of the sequence.
  auto last = decode("x\xF4\x8F\xBF\xBF", 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value, U'\U0010FFFF');
  EXPECT_EQ(last->length, 4u);
}

// One U+FFFD per maximal ill-formed part, the example of the Unicode standard's chapter 3.
TEST(Utf8, LossyReplacesEachMaximalIllFormedPartOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Traced by bytes: F1 80 80, E1 80 and C2 are each cut short and give one replacement apiece,
  // then b. The lone 80 gives one, then c. 80 and BF are separate strays and give two, then d.
  EXPECT_EQ(lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
            "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d");
  EXPECT_EQ(lossy("\xC0\xA0"), fffd + fffd) << "an overlong lead starts no sequence";
  // After ED only 80 to 9F may follow, so A0 does not belong to the lead and all three bytes are
  // replaced one by one.
  EXPECT_EQ(lossy("\xED\xA0\x80"), fffd + fffd + fffd);
  EXPECT_EQ(lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

}  // namespace
}  // namespace zelk::utf8
