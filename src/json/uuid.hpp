// 128-bit identifiers: the four accepted text forms, the two written forms and random version-4 values.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zelk {

struct uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts 32 hex digits; 8-4-4-4-12 with hyphens; that form in braces; or that form after the prefix
  // "urn:uuid:" (its letters in either case). Hex digits in either case.
  static result<uuid> parse(std::string_view text);
  // A random version-4 value from the operating system's random source; ends the process if it fails.
  static uuid v4();

  // 36 characters, lower case: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  std::string hyphenated() const;
  // 32 lower-case hex digits.
  std::string simple() const;

  friend auto operator<=>(const uuid&, const uuid&) = default;
  friend bool operator==(const uuid&, const uuid&) = default;
};

}  // namespace zelk

template <>
struct std::hash<zelk::uuid> {
  std::size_t operator()(const zelk::uuid& u) const noexcept;
};
