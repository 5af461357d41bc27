// The JSON parser: syntax failures with positions, strings and escapes, numbers, nesting and member lookup.
#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"

namespace json = zelk::json;

namespace {

// Feeds JSON text to the parser and checks the refusal text for broken input or the value tree for
// good input. Two helpers split the work: this one returns the error text and checks that the kind
// is invalid, and parsed() returns the value and records a test failure if there is none. An
// unexpected success returns a marker, so it shows up as a mismatch in the comparison. The later
// tests go through the value's accessors and end with write_value, which turns a tree back into
// text.
std::string syntax_failure(std::string_view text) {
  auto r = json::parse(text);
  if (r) return "<parse succeeded>";
  EXPECT_EQ(r.error_kind(), zelk::error_kind::invalid) << text;
  return r.error_text();
}

// ADD_FAILURE marks the test as failed without stopping it, and the caller goes on with a default
// value.
json::value parsed(std::string_view text) {
  auto r = json::parse(text);
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error_text();
    return json::value();
  }
  return std::move(r).value();
}

struct syntax_case {
  // Holds a string because one case is built at run time: a 1 followed by 400 zeros, refused at
  // column 401.
  std::string input;
  const char* text;
};

// Bytes that are not valid UTF-8 are reported at the start of the bad sequence. The cases include
// an overlong form (C0 AF), an encoded surrogate (ED A0 80) and a value above U+10FFFF (F4 90 80
// 80).
TEST(JsonParse, MalformedTextsNameTheFaultAndWhere) {
  const syntax_case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name")", "EOF while parsing an object at line 1 column 7"},
      {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {"{name:1}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"True", "expected value at line 1 column 1"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
      {R"({"a":1e})", "invalid number at line 1 column 8"},
      {R"({"a":.5})", "expected value at line 1 column 6"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {R"({"a":"\x"})", "invalid escape at line 1 column 8"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"{\n\"a\": 1,\n\"b\" 2}", "expected `:` at line 3 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(syntax_failure(c.input), c.text) << c.input;
}

TEST(JsonParse, NestingIsBoundedSoDeepInputCannotExhaustTheStack) {
  // The deepest accepted text has exactly max_nesting_depth open brackets; one more is refused.
  std::string deepest_allowed = std::string(json::max_nesting_depth, '[') + std::string(json::max_nesting_depth, ']');
  EXPECT_TRUE(parsed(deepest_allowed).is_array());
  std::string too_deep = std::string(json::max_nesting_depth + 1, '[') + std::string(json::max_nesting_depth + 1, ']');
  // Column 129 is the first bracket past the limit, which makes the limit 128. A change to
  // max_nesting_depth has to change this column and the one below.
  EXPECT_EQ(syntax_failure(too_deep), "recursion limit exceeded at line 1 column 129");
  std::string mixed;
  // Objects count towards the same limit. The loop adds 129 openings of 5 characters, so the
  // refused brace comes after 128 * 5 = 640 characters, at column 641. The text is never closed,
  // yet the limit is reported and not the end of input.
  for (std::size_t i = 0; i <= json::max_nesting_depth; ++i) mixed += "{\"a\":";
  EXPECT_EQ(syntax_failure(mixed), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonParse, StringsDecodeEveryEscapeAndKeepUtf8) {
  EXPECT_EQ(parsed(R"("\"\\\/\b\f\n\r\t")").as_string(), "\"\\/\b\f\n\r\t");
  // The explicit length of 7 is needed because the text begins with a NUL byte, at which a plain C
  // string would end.
  EXPECT_EQ(parsed(R"("\u0000\u0041\u00e9\u20AC")").as_string(), std::string("\0A\xc3\xa9\xe2\x82\xac", 7));
  // A surrogate pair joins into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
  // as four UTF-8 bytes.
  EXPECT_EQ(parsed(R"("\ud83d\ude00")").as_string(), "\xf0\x9f\x98\x80");
  // The byte 7F is allowed unescaped; the control character rule stops at 1F.
  EXPECT_EQ(parsed("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"").as_string(),
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f");
}

TEST(JsonParse, NumbersKeepTheirTextSoLargeIntegersStayExact) {
  auto v = parsed(R"([0,18446744073709551615,18446744073709551616,-0,-5,1.25,2E+3,1e-400])");
  const auto& a = v.as_array();
  EXPECT_EQ(a[0].as_u64(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(a[1].as_u64(), std::optional<std::uint64_t>(18446744073709551615ull));
  EXPECT_EQ(a[1].number_text(), "18446744073709551615");
  // One above the largest 64-bit value: the text parses, but as_u64 has no answer for it.
  EXPECT_EQ(a[2].as_u64(), std::nullopt);
  EXPECT_EQ(a[3].as_u64(), std::optional<std::uint64_t>(0));
  // A negative integer has no unsigned value although it is an integer literal, so an empty as_u64
  // doesn't mean the number has a fraction. -0 above does read as 0.
  EXPECT_EQ(a[4].as_u64(), std::nullopt);
  EXPECT_TRUE(a[4].is_integer_literal());
  EXPECT_EQ(a[5].as_u64(), std::nullopt);
  EXPECT_FALSE(a[5].is_integer_literal());
  EXPECT_EQ(a[5].as_double(), std::optional<double>(1.25));
  EXPECT_EQ(a[6].as_double(), std::optional<double>(2000.0));
  // A number too small for a double becomes 0, whereas 1e400, which is too large, is refused while
  // parsing.
  EXPECT_EQ(a[7].as_double(), std::optional<double>(0.0));
}

TEST(JsonParse, ObjectsKeepOrderAndDuplicatesWhileFindTakesTheLast) {
  auto v = parsed(R"( {"b":1, "a":2, "b":"three"} )");
  const auto& members = v.as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "b");
  // Stops the test if nothing is found, since the next line dereferences the pointer.
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->as_string(), "three");
  EXPECT_EQ(v.find("B"), nullptr);
  EXPECT_EQ(v.find("c"), nullptr);
  // Looking up a member in a value that is not an object gives a null pointer: an index is no name
  // in an array, and a string doesn't match itself.
  EXPECT_EQ(parsed("[1]").find("0"), nullptr);
  EXPECT_EQ(parsed("\"b\"").find("b"), nullptr);
}

TEST(JsonParse, WriteValueIsCompactAndKeepsNumberText) {
  auto v = parsed("{ \"a\" : 1 ,\n \"a\":2.50, \"b\":[ true,false , null,\"\\u0041\\n\"], \"c\":{} ,\"d\":[]}");
  EXPECT_EQ(json::write_value(v), R"({"a":1,"a":2.50,"b":[true,false,null,"A\n"],"c":{},"d":[]})");
  // A tree built in code is written like a parsed one: the default value becomes null, and the
  // quote inside the string is escaped.
  json::value built = json::value::from_object(
      {{"n", json::value::from_u64(18446744073709551615ull)}, {"s", json::value::from_string("x\"")},
       {"l", json::value::from_array({json::value(), json::value::from_bool(true)})}});
  EXPECT_EQ(json::write_value(built), R"({"n":18446744073709551615,"s":"x\"","l":[null,true]})");
}

}  // namespace
