// Fuzzes the UUID reader: only the four text forms read, a value read writes back in both written forms that
// read to the same value, and failure texts are UTF-8 even when the input is not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/utf8.hpp"
#include "json/uuid.hpp"

namespace {

constexpr std::size_t simple_length = 32;
constexpr std::size_t hyphenated_length = 36;
constexpr std::size_t braced_length = 38;
constexpr std::size_t urn_length = 45;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelk::fuzz::as_text(data, size);
  auto parsed = zelk::uuid::parse(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error_text().empty());
    FUZZ_CHECK(zelk::json::is_valid_utf8(parsed.error_text()));
    return 0;
  }
  FUZZ_CHECK(size == simple_length || size == hyphenated_length || size == braced_length || size == urn_length);

  const std::string hyphenated = parsed->hyphenated();
  const std::string simple = parsed->simple();
  FUZZ_CHECK(hyphenated.size() == hyphenated_length);
  FUZZ_CHECK(simple.size() == simple_length);
  for (std::size_t i = 0; i < hyphenated.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    FUZZ_CHECK(hyphen_place ? hyphenated[i] == '-' : is_lower_hex(hyphenated[i]));
  }
  for (char c : simple) FUZZ_CHECK(is_lower_hex(c));

  for (const std::string& form : {hyphenated, simple, "{" + hyphenated + "}", "urn:uuid:" + hyphenated}) {
    auto again = zelk::uuid::parse(form);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *parsed);
  }
  return 0;
}
