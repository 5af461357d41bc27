// Lenient record reading: key order, unknown keys, array form, member types and the failure texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace json = zelk::json;

namespace {

// Checks how records described by a name and a list of fields are read from JSON text, read from
// values parsed beforehand, and written back. The structs below vary the member types: strings,
// unsigned widths, lists, nested records, optionals, doubles and raw JSON. A test hands text to
// `success_of` or `failure_of`, which both call `json::read`, and then compares members or the
// exact failure text. Tests of `read_value` and `write` call those functions directly. No state is
// shared between tests.
struct FileOffer {
  std::string name;
  std::string sha256;
  std::uint64_t size;
  // Appears in failure texts such as `expected struct FileOffer`, so the expected texts below
  // depend on this spelling.
  static constexpr std::string_view record_name = "FileOffer";
  // Order matters: the array form fills members by their position in this tuple, and the writer
  // puts out keys in the same order. The pointers can only name members declared above them, so
  // `fields` has to come after the data.
  static constexpr auto fields = std::make_tuple(json::field("name", &FileOffer::name),
                                                 json::field("sha256", &FileOffer::sha256),
                                                 json::field("size", &FileOffer::size));
};

// Read as a list element, as a member of `Wrapper` and as the element of a top-level list, so
// failures can be checked at several depths.
struct ManifestFile {
  std::string relative_path;
  std::uint64_t size;
  static constexpr std::string_view record_name = "ManifestFile";
  static constexpr auto fields = std::make_tuple(json::field("relative_path", &ManifestFile::relative_path),
                                                 json::field("size", &ManifestFile::size));
};

// Holds a list of records and a list of plain strings, because the two kinds of element fail with
// different texts.
struct Manifest {
  std::vector<ManifestFile> files;
  std::vector<std::string> directories;
  static constexpr std::string_view record_name = "Manifest";
  static constexpr auto fields =
      std::make_tuple(json::field("files", &Manifest::files), json::field("directories", &Manifest::directories));
};

struct Message {
  std::string id;
  // Takes the form of a JSON array with one number for each byte, so {0, 255} is written as
  // [0,255]. A JSON string is refused.
  std::vector<std::uint8_t> message;
  static constexpr std::string_view record_name = "Message";
  static constexpr auto fields =
      std::make_tuple(json::field("id", &Message::id), json::field("message", &Message::message));
};

// One member for each unsigned width below 64 bits, so each limit is checked along with the `u8`,
// `u16` or `u32` named in the failure.
struct Widths {
  std::uint8_t a;
  std::uint16_t b;
  std::uint32_t c;
  static constexpr std::string_view record_name = "Widths";
  static constexpr auto fields =
      std::make_tuple(json::field("a", &Widths::a), json::field("b", &Widths::b), json::field("c", &Widths::c));
};

struct Progress {
  std::string stage;
  // An absent key and a null both read as nullopt. Writing is not symmetrical with absence: an
  // empty optional goes out as null, with its key.
  std::optional<std::uint64_t> eta;
  std::optional<zelk::uuid> id;
  static constexpr std::string_view record_name = "Progress";
  static constexpr auto fields = std::make_tuple(json::field("stage", &Progress::stage),
                                                 json::field("eta", &Progress::eta), json::field("id", &Progress::id));
};

struct Wrapper {
  ManifestFile file;
  bool done;
  double speed;
  static constexpr std::string_view record_name = "Wrapper";
  static constexpr auto fields = std::make_tuple(json::field("file", &Wrapper::file),
                                                 json::field("done", &Wrapper::done),
                                                 json::field("speed", &Wrapper::speed));
};

struct Single {
  std::string token;
  static constexpr std::string_view record_name = "Single";
  static constexpr auto fields = std::make_tuple(json::field("token", &Single::token));
};

struct Envelope {
  // Text that is JSON already; the tests here only write it.
  json::raw_json ok;
  std::string after;
  static constexpr std::string_view record_name = "Envelope";
  static constexpr auto fields =
      std::make_tuple(json::field("ok", &Envelope::ok), json::field("after", &Envelope::after));
};

// Returns the error of a read that is expected to fail. If the read succeeds, a stand-alone error
// with a text no case expects comes back, so the caller's comparison fails and prints it, and no
// error is taken from a good result.
template <class T>
zelk::error failure_of(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r) return r.take_error();
  return zelk::fail("<read succeeded>");
}

// Returns a value, which rules out the ASSERT macros, since they leave a function with a plain
// `return`. ADD_FAILURE marks the test as failed and lets it run on with `T{}`, for FileOffer
// empty strings and size 0. T must therefore be default-constructible.
template <class T>
T success_of(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r) {
    ADD_FAILURE() << "read failed: " << r.error_text();
    return T{};
  }
  return std::move(r).value();
}

// Whole texts are compared, so wording and position are pinned together.
struct failure_case {
  const char* input;
  const char* text;
};

using kind = zelk::error_kind;

TEST(JsonRecord, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  // `extra` is in no field list, yet it comes twice and holds a `name` of its own. Neither counts
  // as a duplicate: repeats are refused for declared keys, and the inner `name` belongs to the
  // skipped object.
  auto offer = success_of<FileOffer>(
      R"({"extra":{"deep":[1,2.5,{"x":null}],"name":7},"size":7,"sha256":"s","name":"n","extra":true})");
  EXPECT_EQ(offer.name, "n");
  EXPECT_EQ(offer.sha256, "s");
  EXPECT_EQ(offer.size, 7u);
}

TEST(JsonRecord, ReadsTheArrayFormInDeclaredOrder) {
  // The number is 2^64-1, the largest u64. A detour through a double would round it to 2^64, so
  // this also shows that integers are read exactly.
  auto offer = success_of<FileOffer>(R"(["n","s",18446744073709551615])");
  EXPECT_EQ(offer.name, "n");
  EXPECT_EQ(offer.sha256, "s");
  EXPECT_EQ(offer.size, 18446744073709551615ull);
}

TEST(JsonRecord, ShapeFailuresNameTheFieldAndPosition) {
  // Columns count from 1 and point at the last character of what was refused. The first input has
  // 25 characters and its missing `size` is noticed at the closing brace, column 25; in the
  // second, the repeated key ends at column 18. Integers out of range are an invalid value, while
  // 1.5 and 1e2 are an invalid type, even though 1e2 is a whole number. Surplus array elements are
  // counted to the end, so four give `invalid length 4`.
  const failure_case cases[] = {
      {R"({"name":"a","sha256":"b"})", "missing field `size` at line 1 column 25"},
      {R"({"name":"a","name":"b","sha256":"c","size":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5,"sha256":"b","size":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null,"sha256":"b","size":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":["x"],"sha256":"b","size":1})", "invalid type: sequence, expected a string at line 1 column 13"},
      {R"({"name":"a","sha256":"b","size":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 35"},
      {R"({"name":"a","sha256":"b","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"name":"a","sha256":"b","size":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {R"({"name":"a","sha256":"b","size":1e2})",
       "invalid type: floating point `1e2`, expected u64 at line 1 column 35"},
      {R"({"name":"a","sha256":"b","size":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 52"},
      {R"({"name":"a","sha256":"b","size":true})",
       "invalid type: boolean `true`, expected u64 at line 1 column 36"},
      {R"(["a","b"])", "invalid length 2, expected struct FileOffer with 3 elements at line 1 column 9"},
      {R"(["a","b",3,4])", "invalid length 4, expected struct FileOffer with 3 elements at line 1 column 13"},
      {R"([])", "invalid length 0, expected struct FileOffer with 3 elements at line 1 column 2"},
      {R"(["a",1,3])", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"("x")", "invalid type: string \"x\", expected struct FileOffer at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct FileOffer at line 1 column 4"},
      {R"(12)", "invalid type: integer `12`, expected struct FileOffer at line 1 column 2"},
      {"{\n  \"name\": \"a\",\n  \"sha256\": \"b\"\n}", "missing field `size` at line 4 column 1"},
  };
  for (const auto& c : cases) {
    auto f = failure_of<FileOffer>(c.input);
    EXPECT_EQ(f.text, c.text) << c.input;
    // Well-formed JSON of the wrong shape is `unprocessable`; text that is not JSON is `invalid`,
    // as the syntax cases further down expect.
    EXPECT_EQ(f.kind, kind::unprocessable) << c.input;
  }
}

TEST(JsonRecord, OneElementArrayFormSaysElement) {
  // The noun agrees with the expected count: `1 element` here, `3 elements` for FileOffer.
  EXPECT_EQ(failure_of<Single>("[]").text,
            "invalid length 0, expected struct Single with 1 element at line 1 column 2");
  EXPECT_EQ(success_of<Single>(R"(["t"])").token, "t");
}

TEST(JsonRecord, MalformedJsonIsASyntaxFailureEvenWhenTheShapeIsAlsoWrong) {
  // The fourth input has a wrong type at column 9 and stray text at column 12, and the stray text
  // is what gets reported. A shape failure may thus be given only once the whole text has proved
  // to be JSON. Empty input has no character to point at, hence column 0.
  const failure_case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":5} x)", "trailing characters at line 1 column 12"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto f = failure_of<FileOffer>(c.input);
    EXPECT_EQ(f.text, c.text) << c.input;
    EXPECT_EQ(f.kind, kind::invalid) << c.input;
  }
}

TEST(JsonRecord, NestedRecordsAndListsReportTheInnermostFailure) {
  // The first file is an object and the second an array, so the form is decided for each record
  // and not once for the list.
  auto m = success_of<Manifest>(
      R"({"directories":["d","d/e"],"files":[{"relative_path":"d/a","size":1},["d/e/b",2]]})");
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[1].relative_path, "d/e/b");
  EXPECT_EQ(m.files[1].size, 2u);
  EXPECT_EQ(m.directories, (std::vector<std::string>{"d", "d/e"}));

  // Column 62 is the closing brace of the second file, not the end of the list. The text carries
  // no path to the element, so the position alone tells which one failed. An empty object is not
  // accepted as an empty list either.
  const failure_case cases[] = {
      {R"({"files":[{"relative_path":"a","size":1},{"relative_path":"b"}],"directories":[]})",
       "missing field `size` at line 1 column 62"},
      {R"({"files":[],"directories":["a",5]})", "invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"files":{},"directories":[]})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"files":["x"],"directories":[]})",
       "invalid type: string \"x\", expected struct ManifestFile at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<Manifest>(c.input).text, c.text) << c.input;
}

TEST(JsonRecord, ByteStringsHoldNumbersFrom0To255) {
  // 127 and 128 lie on both sides of the signed byte limit; 255 is the largest number accepted.
  auto m = success_of<Message>(R"({"id":"h","message":[0,1,127,128,255]})");
  EXPECT_EQ(m.message, (std::vector<std::uint8_t>{0, 1, 127, 128, 255}));
  EXPECT_TRUE(success_of<Message>(R"({"id":"h","message":[]})").message.empty());

  // 256 must be refused and not wrapped to 0, just as -1 must not become 255.
  const failure_case cases[] = {
      {R"({"id":"h","message":[0,256]})", "invalid value: integer `256`, expected u8 at line 1 column 26"},
      {R"({"id":"h","message":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 23"},
      {R"({"id":"h","message":"ab"})", "invalid type: string \"ab\", expected a sequence at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<Message>(c.input).text, c.text) << c.input;
}

TEST(JsonRecord, NarrowUnsignedMembersStopAtTheirMaximum) {
  // Each number is the largest its member can hold. The cases below go one higher, which would
  // wrap to 0 if the value were narrowed without a range check.
  auto w = success_of<Widths>(R"({"a":255,"b":65535,"c":4294967295})");
  EXPECT_EQ(w.a, 255);
  EXPECT_EQ(w.b, 65535);
  EXPECT_EQ(w.c, 4294967295u);
  const failure_case cases[] = {
      {R"({"a":256,"b":0,"c":0})", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {R"({"a":0,"b":65536,"c":0})", "invalid value: integer `65536`, expected u16 at line 1 column 16"},
      {R"({"a":0,"b":0,"c":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<Widths>(c.input).text, c.text) << c.input;
}

TEST(JsonRecord, OptionalMembersMayBeAbsentOrNull) {
  // Leaving out both optional keys is no failure, whereas leaving out `stage`, at the end of this
  // test, is.
  auto absent = success_of<Progress>(R"({"stage":"hashing"})");
  EXPECT_EQ(absent.eta, std::nullopt);
  EXPECT_EQ(absent.id, std::nullopt);

  // The UUID arrives in upper case with the URN prefix and prints in lower case without it,
  // because the text form is not kept.
  auto given = success_of<Progress>(R"({"stage":"x","eta":null,"id":"URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"})");
  EXPECT_EQ(given.eta, std::nullopt);
  ASSERT_TRUE(given.id.has_value());
  EXPECT_EQ(given.id->hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");

  // Zero is a present value and must stay distinct from nullopt.
  EXPECT_EQ(success_of<Progress>(R"({"stage":"x","eta":0})").eta, std::optional<std::uint64_t>(0));
  EXPECT_EQ(failure_of<Progress>(R"({"stage":"x","eta":"1"})").text,
            "invalid type: string \"1\", expected u64 at line 1 column 22");
  // Two positions meet here: `at 1` counts within the string, `column 24` is where the string ends
  // in the document.
  EXPECT_EQ(failure_of<Progress>(R"({"stage":"x","id":"nope"})").text,
            "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
            "[0-9a-fA-F-], found `n` at 1 at line 1 column 24");
  // Column 26 is the end of the second key, not of its value. Being optional does not excuse a
  // repeat.
  EXPECT_EQ(failure_of<Progress>(R"({"stage":"x","eta":1,"eta":2})").text,
            "duplicate field `eta` at line 1 column 26");
  EXPECT_EQ(failure_of<Progress>(R"({"eta":1})").text, "missing field `stage` at line 1 column 9");
}

TEST(JsonRecord, DoublesAcceptEveryNumberAndBooleansOnlyBooleans) {
  // -2.5e2 is -250, so the exponent form refused for u64 is fine for a double. So is
  // 18446744073709551616, one more than a u64 holds; it equals 2^64 and has an exact double.
  auto w = success_of<Wrapper>(R"({"file":["a",1],"done":false,"speed":-2.5e2})");
  EXPECT_EQ(w.file.relative_path, "a");
  EXPECT_FALSE(w.done);
  EXPECT_DOUBLE_EQ(w.speed, -250.0);
  EXPECT_DOUBLE_EQ(success_of<Wrapper>(R"({"file":["a",1],"done":true,"speed":18446744073709551616})").speed,
                   18446744073709551616.0);
  EXPECT_EQ(failure_of<Wrapper>(R"({"file":["a",1],"done":"true","speed":1})").text,
            "invalid type: string \"true\", expected a boolean at line 1 column 29");
  EXPECT_EQ(failure_of<Wrapper>(R"({"file":["a",1],"done":true,"speed":"1"})").text,
            "invalid type: string \"1\", expected f64 at line 1 column 39");
}

TEST(JsonRecord, ReadsAListOfRecordsAtTheTop) {
  // A list can be the outermost type, without a record around it, and its elements may still give
  // their keys in any order.
  auto files = success_of<std::vector<ManifestFile>>(R"([{"size":3,"relative_path":"x"}])");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].size, 3u);
  EXPECT_EQ(failure_of<std::vector<ManifestFile>>(R"([{"relative_path":"x"}])").text,
            "missing field `size` at line 1 column 22");
}

TEST(JsonReadValue, MismatchMessagesCarryNoPosition) {
  // `read_value` starts from a value that is parsed already, which is why its texts end without a
  // line and column. Inputs must be valid JSON, because the value is taken from the result without
  // a check.
  auto parse = [](std::string_view text) { return json::parse(text).value(); };
  auto message = [](const auto& r) { return r ? std::string("<read succeeded>") : r.error_text(); };
  EXPECT_EQ(message(json::read_value<std::string>(parse("5"))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(message(json::read_value<bool>(parse("\"true\""))), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(message(json::read_value<std::vector<std::string>>(parse("[\"a\",1]"))),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(message(json::read_value<std::vector<std::string>>(parse("\"a\""))),
            "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(message(json::read_value<zelk::uuid>(parse("5"))), "invalid type: integer `5`, expected a UUID string");
  // Without hyphens a UUID is judged by its total length, here 8 digits instead of 32.
  EXPECT_EQ(message(json::read_value<zelk::uuid>(parse("\"67e55044\""))),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 8");
  // `sha256` and `size` are both absent; the one declared first is named.
  EXPECT_EQ(message(json::read_value<FileOffer>(parse(R"({"name":"a"})"))), "missing field `sha256`");

  auto list = json::read_value<std::vector<std::string>>(parse(R"(["a","b\n"])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b\n"}));
  auto id = json::read_value<zelk::uuid>(parse(R"("{67E55044-10B1-426F-9247-BB680E5FE0C8}")"));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->simple(), "67e5504410b1426f9247bb680e5fe0c8");
}

TEST(JsonWrite, RecordsRoundTripWithKeysInDeclaredOrder) {
  // Covers a quote, a backslash, a newline with its short escape, and a control character that has
  // none and becomes a four-digit escape.
  FileOffer offer{"a \"quoted\" \\ name\n\x01", "ab", 18446744073709551615ull};
  std::string text = json::write(offer);
  EXPECT_EQ(text, R"({"name":"a \"quoted\" \\ name\n\u0001","sha256":"ab","size":18446744073709551615})");
  auto back = success_of<FileOffer>(text);
  EXPECT_EQ(back.name, offer.name);
  EXPECT_EQ(back.size, offer.size);

  // The accented letter goes out as its own UTF-8 bytes and not as an escape, and must read back
  // the same.
  Manifest m{{{"d/a", 1}, {"é", 0}}, {"d"}};
  std::string mt = json::write(m);
  EXPECT_EQ(mt, R"({"files":[{"relative_path":"d/a","size":1},{"relative_path":"é","size":0}],"directories":["d"]})");
  auto mb = success_of<Manifest>(mt);
  ASSERT_EQ(mb.files.size(), 2u);
  EXPECT_EQ(mb.files[1].relative_path, "é");

  EXPECT_EQ(json::write(Message{"h", {0, 255}}), R"({"id":"h","message":[0,255]})");
  Progress p{"s", std::nullopt, zelk::uuid::parse("67e5504410b1426f9247bb680e5fe0c8").value()};
  EXPECT_EQ(json::write(p), R"({"stage":"s","eta":null,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  EXPECT_EQ(json::write(Wrapper{{"x", 2}, true, 0.5}),
            R"({"file":{"relative_path":"x","size":2},"done":true,"speed":0.5})");
  EXPECT_EQ(json::write(std::vector<ManifestFile>{}), "[]");
}

// An answer already written elsewhere goes in unchanged: not quoted as a string, not reparsed, and the
// members after it still get their comma.
TEST(JsonWrite, RawJsonMembersAreWrittenAsTheyAre) {
  EXPECT_EQ(json::write(Envelope{{R"({"a":[1,"x"]})"}, "z"}), R"({"ok":{"a":[1,"x"]},"after":"z"})");
  // The single backslash in the second element is still escaped to two: only the raw member skips
  // the escaping.
  EXPECT_EQ(json::write(std::vector<Envelope>{{{"null"}, ""}, {{"2.0"}, "\\"}}),
            R"([{"ok":null,"after":""},{"ok":2.0,"after":"\\"}])");
}

}  // namespace
