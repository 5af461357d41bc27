// Fuzzes the download route's Range reader against an independent statement of the one form it takes:
// "bytes=" then one optional '+', decimal digits that fit in 64 bits, then '-'.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "sharing/download.hpp"

namespace {

// Kept as text so that a number too large for 64 bits can be recognised before any arithmetic is
// done on it.
constexpr std::string_view max_u64_digits = "18446744073709551615";

std::optional<std::uint64_t> expected_start(std::string_view value) {
  constexpr std::string_view unit = "bytes=";
  if (!value.starts_with(unit) || !value.ends_with('-') || value.size() < unit.size() + 1) return std::nullopt;
  std::string_view digits = value.substr(unit.size(), value.size() - unit.size() - 1);
  // Only one sign is dropped: "bytes=++5-" leaves "+5", which the digit check refuses.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // With leading zeros gone, a shorter number is smaller and equal lengths compare as text, so
  // 18446744073709551616 is refused on its last digit and the sum below cannot wrap.
  if (digits.size() > max_u64_digits.size() || (digits.size() == max_u64_digits.size() && digits > max_u64_digits))
    return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = zelk::fuzz::as_text(data, size);
  const auto start = zelk::sharing::parse_download_range(value);
  // Compares optionals, so both must refuse the same values as well as agree on the number.
  FUZZ_CHECK(start == expected_start(value));
  // "bytes=+007-" yields 7, and "bytes=7-" must then yield 7 too.
  if (start) FUZZ_CHECK(zelk::sharing::parse_download_range("bytes=" + std::to_string(*start) + "-") == start);
  return 0;
}
