// Fuzzes the form and query readers: decoded pairs are UTF-8 and survive writing and reading again; the record
// readers of forms and queries agree; each failure names what was wrong.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "fuzz_check.hpp"
#include "json/form.hpp"
#include "json/query.hpp"
#include "json/utf8.hpp"

namespace {

using namespace zelk;

struct form_record {
  std::string name;
  std::uint64_t size;
  std::optional<std::uint16_t> port;
  std::optional<std::uint8_t> level;
  std::optional<bool> flag;
  std::optional<zelk::uuid> id;
  static constexpr std::string_view record_name = "Form";
  static constexpr auto fields = std::make_tuple(
      json::field("name", &form_record::name), json::field("size", &form_record::size),
      json::field("port", &form_record::port), json::field("level", &form_record::level),
      json::field("flag", &form_record::flag), json::field("id", &form_record::id));
};

bool is_encoded_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_' || c == '+' || c == '%';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelk::fuzz::as_text(data, size);

  auto pairs = json::read_form_pairs(text);
  if (!pairs) {
    FUZZ_CHECK(!pairs.error_text().empty());
  } else {
    for (const auto& [name, value] : *pairs) {
      FUZZ_CHECK(json::is_valid_utf8(name));
      FUZZ_CHECK(json::is_valid_utf8(value));
      // An encoded component holds no separator, so it cannot split or join fields.
      for (const std::string* part : {&name, &value})
        for (char c : json::encode_form_component(*part)) FUZZ_CHECK(is_encoded_byte(c));
    }
    const std::string written = json::write_form(*pairs);
    auto again = json::read_form_pairs(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *pairs);
  }

  auto form = json::read_form<form_record>(text);
  auto query = json::read_query<form_record>(text);
  FUZZ_CHECK(form.ok() == query.ok());
  if (!form) {
    const std::string* failure = &form.error_text();
    FUZZ_CHECK(!failure->empty());
    FUZZ_CHECK(json::is_valid_utf8(*failure));
    FUZZ_CHECK(*failure == query.error_text());
  } else {
    // Only a body whose pairs decode can read as a record, and then its fields are those pairs' values.
    FUZZ_CHECK(pairs.ok());
    const auto& record = *form;
    FUZZ_CHECK(json::is_valid_utf8(record.name));
    bool name_seen = false;
    for (const auto& [name, value] : *pairs)
      if (name == "name") {
        FUZZ_CHECK(!name_seen && value == record.name);
        name_seen = true;
      }
    FUZZ_CHECK(name_seen);
  }
  return 0;
}
