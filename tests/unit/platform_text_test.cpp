// Lossy UTF-8 decoding: what passes through untouched and where replacement characters go.
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(LossyUtf8, TableOfSequences) {
  struct row {
    std::string in;
    std::string out;
  };
  const row rows[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},  // edges kept
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\x80", fffd},                            // lone continuation byte
      {"\xC0\xAF", fffd + fffd},                 // overlong '/': C0 never starts a sequence
      {"\xE0\x80\xAF", fffd + fffd + fffd},      // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},      // surrogate U+D800
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xF5\x80", fffd + fffd},
      {"\xE2\x82", fffd},                        // truncated at the end: one replacement
      {"\xE2\x82x", fffd + "x"},                 // truncated before ASCII: the ASCII survives
      {"\xF0\x9F\x98" "\xC3\xA9", fffd + "\xC3\xA9"},  // a good sequence right after a cut one survives
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const row& r : rows) EXPECT_EQ(zelk::platform::lossy_utf8(r.in), r.out) << "input size " << r.in.size();
}

}  // namespace
