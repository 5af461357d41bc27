// The compact writer: string escapes, number forms and the placement of commas and colons.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace json = zelk::json;

namespace {

// Checks the text that `json::quote` and `json::writer` produce, and parses some of it again to
// show that nothing is lost. The writer is driven by a sequence of calls, a key before each object
// member and an end for each begin, and puts in the commas and colons itself. Its text builds up
// across calls, so each test or case starts with a new writer.
TEST(JsonQuote, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct quote_case {
    std::string input;
    std::string quoted;
  };
  // The control characters need an explicit length of 4, since the string would otherwise end at
  // the leading NUL. The surrogate encoded as three bytes becomes three replacement characters,
  // one for each byte.
  const quote_case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\file", R"("C:\\dir\\file")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"a/b</script>\x7f", "\"a/b</script>\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8\""},
      // Bytes that are not UTF-8 cannot appear in JSON text; each becomes U+FFFD.
      {"a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.input), c.quoted) << c.input;
}

TEST(JsonQuote, EveryAsciiCharacterRoundTripsThroughTheParser) {
  std::string all;
  // The counter is an int because a signed char could never reach 0x80 and end the loop.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xc3\xa9\xf0\x9f\x98\x80";
  auto back = json::parse(json::quote(all));
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(back->as_string(), all);
}

TEST(JsonWriter, DoublesUseTheShortestFormThatReadsBack) {
  struct double_case {
    double d;
    const char* text;
  };
  // Whole doubles keep `.0`, so 100.0 does not turn into an integer. JSON has no NaN or infinity,
  // so those become null.
  const double_case cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.0, "-3.0"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    json::writer w;
    w.number(c.d);
    EXPECT_EQ(w.text(), c.text) << c.d;
    // Null does not read back as a number, so only finite values are parsed again. Since -0.0 ==
    // 0.0, its sign is checked by the text alone.
    if (std::isfinite(c.d)) {
      auto back = json::parse(w.text());
      ASSERT_TRUE(back.ok()) << w.text();
      EXPECT_EQ(back->as_double(), std::optional<double>(c.d)) << w.text();
    }
  }
}

TEST(JsonWriter, PlacesCommasAndColonsAtEveryNestingLevel) {
  json::writer w;
  w.begin_array();
  w.begin_object();
  w.key("id");
  w.string("a\"b");
  w.key("addresses");
  w.begin_array();
  w.string("10.0.0.1");
  w.string("fe80::1%2");
  w.end_array();
  w.key("port");
  w.number(static_cast<std::uint16_t>(8787));
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("raw");
  // Raw text takes the place of one value, so the key's colon comes before it and the next
  // separator still follows the usual rules.
  w.raw(R"({"x":[1]})");
  w.end_object();
  w.number(18446744073709551615ull);
  w.number(-5);
  w.boolean(false);
  w.null();
  w.begin_array();
  w.end_array();
  w.end_array();
  EXPECT_EQ(w.text(),
            R"([{"id":"a\"b","addresses":["10.0.0.1","fe80::1%2"],"port":8787,"empty":{},"raw":{"x":[1]}},)"
            R"(18446744073709551615,-5,false,null,[]])");
  auto back = json::parse(w.text());
  ASSERT_TRUE(back.ok()) << back.error_text();
  // Writing the parsed value must give the same text, which requires key order and the largest u64
  // to survive parsing.
  EXPECT_EQ(json::write_value(*back), w.text());
}

TEST(JsonWriter, WritesASingleScalar) {
  json::writer w;
  w.string("only");
  EXPECT_EQ(w.take(), R"("only")");
}

}  // namespace
