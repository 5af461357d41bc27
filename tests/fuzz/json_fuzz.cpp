// Fuzzes the JSON reader: any text either fails with a positioned message or parses into a value whose compact
// form reads back to itself; checking a text fails exactly as parsing it; the record reader agrees with itself
// on text and on parsed values, the streamed record reader agrees with it, and what it reads writes back into
// a text it reads again the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_check.hpp"
#include "json/record.hpp"
#include "json/streamed.hpp"
#include "json/utf8.hpp"
#include "json/value.hpp"

namespace {

using namespace zelk;

struct inner_record {
  std::string name;
  std::optional<std::uint8_t> level;
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto fields =
      std::make_tuple(json::field("name", &inner_record::name), json::field("level", &inner_record::level));
};

// Every member type the reader knows, all required: reaching success takes the whole shape.
struct strict_record {
  std::string text;
  std::uint64_t big;
  std::uint32_t medium;
  std::uint16_t port;
  std::uint8_t small;
  bool flag;
  double ratio;
  zelk::uuid id;
  json::value any;
  inner_record inner;
  std::vector<inner_record> items;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> note;
  static constexpr std::string_view record_name = "Strict";
  static constexpr auto fields = std::make_tuple(
      json::field("text", &strict_record::text), json::field("big", &strict_record::big),
      json::field("medium", &strict_record::medium), json::field("port", &strict_record::port),
      json::field("small", &strict_record::small), json::field("flag", &strict_record::flag),
      json::field("ratio", &strict_record::ratio), json::field("id", &strict_record::id),
      json::field("any", &strict_record::any), json::field("inner", &strict_record::inner),
      json::field("items", &strict_record::items), json::field("bytes", &strict_record::bytes),
      json::field("note", &strict_record::note));
};

// Every member optional: most objects read, so the member readers see most of the fuzzer's values.
struct loose_record {
  std::optional<std::string> text;
  std::optional<std::uint64_t> big;
  std::optional<std::uint16_t> port;
  std::optional<bool> flag;
  std::optional<double> ratio;
  std::optional<zelk::uuid> id;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::optional<std::vector<inner_record>> items;
  static constexpr std::string_view record_name = "Loose";
  static constexpr auto fields = std::make_tuple(
      json::field("text", &loose_record::text), json::field("big", &loose_record::big),
      json::field("port", &loose_record::port), json::field("flag", &loose_record::flag),
      json::field("ratio", &loose_record::ratio), json::field("id", &loose_record::id),
      json::field("bytes", &loose_record::bytes), json::field("items", &loose_record::items));
};

// Failure texts travel in JSON answers and plain-text bodies: never empty, always UTF-8, always positioned.
void check_failure_text(const std::string& text) {
  FUZZ_CHECK(!text.empty());
  FUZZ_CHECK(json::is_valid_utf8(text));
  FUZZ_CHECK(text.find(" at line ") != std::string::npos);
}

template <class T>
void check_record(std::string_view text, const zelk::result<json::value>& parsed) {
  auto from_text = json::read<T>(text);
  // Built straight from the text, the record and every failure text are the same as through the tree.
  auto streamed = json::read_streamed<T>(text);
  FUZZ_CHECK(streamed.ok() == from_text.ok());
  if (!from_text) {
    FUZZ_CHECK(streamed.error_kind() == from_text.error_kind());
    FUZZ_CHECK(streamed.error_text() == from_text.error_text());
  } else {
    FUZZ_CHECK(json::write(*streamed) == json::write(*from_text));
  }
  if (!from_text) {
    check_failure_text(from_text.error_text());
    // A text's failure is malformed JSON (invalid) exactly when the parser refused it, else of the wrong
    // shape (unprocessable).
    const auto kind = from_text.error_kind();
    FUZZ_CHECK(kind == zelk::error_kind::invalid || kind == zelk::error_kind::unprocessable);
    FUZZ_CHECK((kind == zelk::error_kind::invalid) == !parsed.ok());
    if (parsed) FUZZ_CHECK(!json::read_value<T>(*parsed).ok());
    return;
  }
  // Reading the parsed value gives the same record as reading the text.
  const std::string written = json::write(*from_text);
  auto from_value = json::read_value<T>(*parsed);
  FUZZ_CHECK(from_value.ok());
  FUZZ_CHECK(json::write(*from_value) == written);
  // What was written reads back as the same record.
  auto again = json::read<T>(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(json::write(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelk::fuzz::as_text(data, size);
  const auto parsed = json::parse(text);
  const auto checked = json::check(text);
  FUZZ_CHECK(checked.ok() == parsed.ok());
  if (!parsed) {
    FUZZ_CHECK(parsed.error_kind() == zelk::error_kind::invalid);
    check_failure_text(parsed.error_text());
    FUZZ_CHECK(checked.error_kind() == parsed.error_kind() && checked.error_text() == parsed.error_text());
  } else {
    const auto& v = *parsed;
    const std::string compact = json::write_value(v);
    FUZZ_CHECK(json::is_valid_utf8(compact));
    const auto reparsed = json::parse(compact);
    FUZZ_CHECK(reparsed.ok());
    FUZZ_CHECK(json::write_value(*reparsed) == compact);
    // The accessors of numbers never fail on what the parser accepted as a number.
    if (v.is_number()) FUZZ_CHECK(v.as_double().has_value());
  }
  check_record<strict_record>(text, parsed);
  check_record<loose_record>(text, parsed);
  return 0;
}
