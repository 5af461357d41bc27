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
#include <variant>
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
void check_record(std::string_view text, const std::variant<json::value, json::read_failure>& parsed) {
  auto from_text = json::read<T>(text);
  // Built straight from the text, the record and every failure text are the same as through the tree.
  auto streamed = json::read_streamed<T>(text);
  FUZZ_CHECK(streamed.index() == from_text.index());
  if (auto* failure = std::get_if<json::read_failure>(&from_text)) {
    const auto& other = std::get<json::read_failure>(streamed);
    FUZZ_CHECK(other.what == failure->what);
    FUZZ_CHECK(other.text == failure->text);
  } else {
    FUZZ_CHECK(json::write(std::get<T>(streamed)) == json::write(std::get<T>(from_text)));
  }
  if (auto* failure = std::get_if<json::read_failure>(&from_text)) {
    check_failure_text(failure->text);
    // Malformed JSON is a syntax failure exactly when the parser refused the text.
    FUZZ_CHECK((failure->what == json::read_failure::kind::syntax) == std::holds_alternative<json::read_failure>(parsed));
    if (auto* v = std::get_if<json::value>(&parsed)) FUZZ_CHECK(!json::read_value<T>(*v).ok());
    return;
  }
  // Reading the parsed value gives the same record as reading the text.
  const std::string written = json::write(std::get<T>(from_text));
  auto from_value = json::read_value<T>(std::get<json::value>(parsed));
  FUZZ_CHECK(from_value.ok());
  FUZZ_CHECK(json::write(*from_value) == written);
  // What was written reads back as the same record.
  auto again = json::read<T>(written);
  FUZZ_CHECK(std::holds_alternative<T>(again));
  FUZZ_CHECK(json::write(std::get<T>(again)) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelk::fuzz::as_text(data, size);
  const auto parsed = json::parse(text);
  const auto checked = json::check(text);
  FUZZ_CHECK(checked.has_value() == std::holds_alternative<json::read_failure>(parsed));
  if (auto* failure = std::get_if<json::read_failure>(&parsed)) {
    FUZZ_CHECK(failure->what == json::read_failure::kind::syntax);
    check_failure_text(failure->text);
    FUZZ_CHECK(checked->what == failure->what && checked->text == failure->text);
  } else {
    const auto& v = std::get<json::value>(parsed);
    const std::string compact = json::write_value(v);
    FUZZ_CHECK(json::is_valid_utf8(compact));
    const auto reparsed = json::parse(compact);
    FUZZ_CHECK(std::holds_alternative<json::value>(reparsed));
    FUZZ_CHECK(json::write_value(std::get<json::value>(reparsed)) == compact);
    // The accessors of numbers never fail on what the parser accepted as a number.
    if (v.is_number()) FUZZ_CHECK(v.as_double().has_value());
  }
  check_record<strict_record>(text, parsed);
  check_record<loose_record>(text, parsed);
  return 0;
}
