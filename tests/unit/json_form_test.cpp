// Form bodies and query strings: decoding, ignored and repeated fields, number and UUID values, encoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "json/form.hpp"
#include "json/query.hpp"

namespace json = zelk::json;

namespace {

// Declares three small records and reads form bodies and query strings into them, checking both
// the decoded values and the exact refusal texts. Each record lists its field names and members in
// a fields table, and read_form or read_query fills the record from that table. Members of type
// std::optional may be missing from the input, while the others are required. The last form tests
// write pairs with write_form and read them back with read_form_pairs, so the two sides are held
// to the same encoding.
struct ResumeInitForm {
  std::string name;
  std::uint64_t size;
  std::string sha256;
  std::optional<std::string> approval_id;
  static constexpr std::string_view record_name = "ResumeInitForm";
  static constexpr auto fields = std::make_tuple(
      json::field("name", &ResumeInitForm::name), json::field("size", &ResumeInitForm::size),
      json::field("sha256", &ResumeInitForm::sha256), json::field("approval_id", &ResumeInitForm::approval_id));
};

struct UploadQuery {
  zelk::uuid id;
  std::uint64_t offset;
  // Sixteen bits wide, so 65535 is the highest value accepted and 65536 is refused as too large.
  std::optional<std::uint16_t> part;
  static constexpr std::string_view record_name = "UploadQuery";
  static constexpr auto fields = std::make_tuple(json::field("id", &UploadQuery::id),
                                                 json::field("offset", &UploadQuery::offset),
                                                 json::field("part", &UploadQuery::part));
};

struct IdQuery {
  zelk::uuid id;
  static constexpr std::string_view record_name = "IdQuery";
  static constexpr auto fields = std::make_tuple(json::field("id", &IdQuery::id));
};

// A success returns a marker that matches no expected refusal, so input that is wrongly accepted
// shows up as an ordinary text mismatch.
template <class T>
std::string failure_of(const zelk::result<T>& r) {
  return r ? "<read succeeded>" : r.error_text();
}

TEST(JsonForm, DecodesPlusAndPercentInNamesAndValues) {
  // A plus and %20 both become a space, while %2B becomes a real plus. si%7Ae decodes to the name
  // size. A segment splits at its first raw equals sign, so sha256 gets x%3Dy=z, which decodes to
  // x=y=z.
  auto r = json::read_form<ResumeInitForm>("name=a+b%20c%E2%82%AC%2B&si%7Ae=5&sha256=x%3Dy=z&approval_id=");
  ASSERT_TRUE(r.ok()) << failure_of(r);
  const auto& f = r.value();
  EXPECT_EQ(f.name, "a b c\xe2\x82\xac+");
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.sha256, "x=y=z");
  // A field that is present but empty is set to an empty string, which differs from one left out.
  EXPECT_EQ(f.approval_id, std::optional<std::string>(""));
}

TEST(JsonForm, IgnoresUnknownAndEmptySegmentsAndLeavesOptionalsUnset) {
  // Empty segments are skipped, the unknown name may repeat, and name without an equals sign
  // counts as present with an empty value. The size is the largest 64-bit number.
  auto r = json::read_form<ResumeInitForm>("&other=1&sha256=h&other=2&&size=18446744073709551615&name&");
  ASSERT_TRUE(r.ok()) << failure_of(r);
  const auto& f = r.value();
  EXPECT_EQ(f.name, "");
  EXPECT_EQ(f.size, 18446744073709551615ull);
  EXPECT_EQ(f.approval_id, std::nullopt);
}

TEST(JsonForm, RefusalsSayWhichFieldOrWhatWentWrong) {
  struct form_case {
    const char* body;
    const char* text;
  };
  // Names are decoded before they are matched, so n%61me counts as a first name and the next one
  // is a duplicate. Unknown names must decode too, as junk% shows. A raw plus in size turns into a
  // space and is no digit, and the lone %C3 is the start of a UTF-8 sequence that never finishes.
  const form_case cases[] = {
      {"", "missing field `name`"},
      {"size=5&sha256=x", "missing field `name`"},
      {"name=a&sha256=x", "missing field `size`"},
      {"name=a&name=b&size=1&sha256=x", "duplicate field `name`"},
      {"n%61me=a&name=b&size=1&sha256=x", "duplicate field `name`"},
      {"name=a&size=1&sha256=x&approval_id=1&approval_id=2", "duplicate field `approval_id`"},
      {"name=a&size=abc&sha256=x", "invalid digit found in string"},
      {"name=a&size=-1&sha256=x", "invalid digit found in string"},
      {"name=a&size=+&sha256=x", "invalid digit found in string"},
      {"name=a&size=1.0&sha256=x", "invalid digit found in string"},
      {"name=a&size=&sha256=x", "cannot parse integer from empty string"},
      {"name=a&size=18446744073709551616&sha256=x", "number too large to fit in target type"},
      {"name=%zz&size=1&sha256=x", "invalid percent-encoding: `%` must be followed by two hex digits"},
      {"name=a%&size=1&sha256=x", "invalid percent-encoding: `%` must be followed by two hex digits"},
      {"name=a%4&size=1&sha256=x", "invalid percent-encoding: `%` must be followed by two hex digits"},
      {"name=%FF&size=1&sha256=x", "invalid UTF-8 in percent-decoded form data"},
      {"name=%C3&size=1&sha256=x", "invalid UTF-8 in percent-decoded form data"},
      {"name=a&size=1&sha256=x&junk%=1", "invalid percent-encoding: `%` must be followed by two hex digits"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(json::read_form<ResumeInitForm>(c.body)), c.text) << c.body;
  // The number is read as it is met, before a later field could be found missing.
  EXPECT_EQ(failure_of(json::read_form<ResumeInitForm>("size=x")), "invalid digit found in string");
  // Here the encoded plus survives decoding, and +7 is accepted as the number 7.
  EXPECT_EQ(json::read_form<ResumeInitForm>("name=a&size=%2B7&sha256=x").value().size, 7u);
}

TEST(JsonForm, WritesFieldsInOrderWithUnreservedCharactersKept) {
  // Covers the three treatments on output: the space becomes a plus, the characters * - . _ stay
  // as they are, and the rest, including ~ and the two bytes of é, become percent escapes in
  // capital hex.
  json::form_fields fields = {{"name", "a b/\xc3\xa9"}, {"size", "5"}, {"pairing", "x&y=z+*-._~%"}};
  std::string body = json::write_form(fields);
  EXPECT_EQ(body, "name=a+b%2F%C3%A9&size=5&pairing=x%26y%3Dz%2B*-._%7E%25");
  auto back = json::read_form_pairs(body);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, fields);
  EXPECT_EQ(json::write_form({}), "");
}

TEST(JsonForm, EveryByteOfValidUtf8RoundTrips) {
  std::string all;
  // Starts at 1, so the NUL byte is not part of the test. The separators & and = and the percent
  // sign are included, in the name as well as in the value.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xc3\xa9\xf0\x9f\x98\x80";
  auto back = json::read_form_pairs(json::write_form({{all, all}}));
  ASSERT_TRUE(back.ok()) << back.error_text();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].first, all);
  EXPECT_EQ((*back)[0].second, all);
}

TEST(JsonQuery, ReadsUuidsInEveryFormAndNumbers) {
  // Hyphenated, 32 bare digits in capitals, in braces, and with the urn prefix. The last two
  // arrive percent-encoded, so decoding has to come before the UUID is read; all four give the
  // same lower-case hyphenated text.
  const char* ids[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "%7B67e55044-10b1-426f-9247-bb680e5fe0c8%7D",
      "urn%3Auuid%3A67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* id : ids) {
    auto r = json::read_query<UploadQuery>("offset=262144&x=1&id=" + std::string(id));
    ASSERT_TRUE(r.ok()) << id << ": " << failure_of(r);
    EXPECT_EQ(r.value().id.hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(r.value().offset, 262144u);
    EXPECT_EQ(r.value().part, std::nullopt);
  }
}

TEST(JsonQuery, RefusalsOfIdAndOffset) {
  const std::string id = "id=67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct query_case {
    std::string query;
    std::string text;
  };
  // The bad character is reported by its position counted from 1, so zz fails at 1. The other
  // broken id is one digit short, 31 instead of 32.
  const query_case cases[] = {
      {"", "missing field `id`"},
      {"offset=1", "missing field `id`"},
      {id, "missing field `offset`"},
      {id + "&" + id + "&offset=1", "duplicate field `id`"},
      {"id=zz&offset=1",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `z` at 1"},
      {"id=67e5504410b1426f9247bb680e5fe0c&offset=1",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
      {id + "&offset=1&part=65536", "number too large to fit in target type"},
      {id + "&offset=x", "invalid digit found in string"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(json::read_query<UploadQuery>(c.query)), c.text) << c.query;
  auto part = json::read_query<UploadQuery>(id + "&offset=0&part=65535");
  ASSERT_TRUE(part.ok()) << failure_of(part);
  EXPECT_EQ(part.value().part, std::optional<std::uint16_t>(65535));
  // Field names are case-sensitive: ID is an unknown field and is ignored, which leaves id
  // missing.
  EXPECT_EQ(failure_of(json::read_query<IdQuery>("ID=67e55044-10b1-426f-9247-bb680e5fe0c8")), "missing field `id`");
}

}  // namespace
