// application/x-www-form-urlencoded bodies read into records (the same field tables as JSON) and written.
//
// Member types: std::string, std::uint64_t/uint32_t/uint16_t/uint8_t (decimal), bool ("true"/"false"),
// zelk::uuid, and std::optional of those (absent reads as nullopt). Fields the record does not name are
// ignored, even when repeated; a named field absent reads "missing field `x`", given twice
// "duplicate field `x`".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/uuid.hpp"
#include "runtime/result.hpp"

namespace zelk::json {

using form_fields = std::vector<std::pair<std::string, std::string>>;

// Splits on '&' (empty segments skipped) and at the first '=' (none: empty value), turns '+' into a space and
// percent-decodes names and values; invalid percent-encoding or a result that is not UTF-8 is refused.
result<form_fields> read_form_pairs(std::string_view body);

// One name or value encoded: ASCII letters, digits and "*-._" kept, space as '+', every other byte %XX
// (upper-case hex).
std::string encode_form_component(std::string_view text);

// "name=value&name=value" in the given order; also usable as a URL's query string.
std::string write_form(const form_fields& fields);

namespace detail {

// Each returns the failure message, or nullopt on success.
std::optional<std::string> read_flat_string(const std::string& text, std::string& out);
std::optional<std::string> read_flat_unsigned(const std::string& text, std::uint64_t max, std::uint64_t& out);
std::optional<std::string> read_flat_bool(const std::string& text, bool& out);
std::optional<std::string> read_flat_uuid(const std::string& text, uuid& out);

template <class M>
std::optional<std::string> read_flat(const std::string& text, M& out) {
  if constexpr (std::same_as<M, std::string>) {
    return read_flat_string(text, out);
  } else if constexpr (std::same_as<M, bool>) {
    return read_flat_bool(text, out);
  } else if constexpr (unsigned_member<M>) {
    std::uint64_t n = 0;
    if (auto failure = read_flat_unsigned(text, static_cast<std::uint64_t>(static_cast<M>(-1)), n)) return failure;
    out = static_cast<M>(n);
    return std::nullopt;
  } else if constexpr (std::same_as<M, uuid>) {
    return read_flat_uuid(text, out);
  } else if constexpr (is_optional<M>::value) {
    typename M::value_type inner{};
    if (auto failure = read_flat(text, inner)) return failure;
    out = std::move(inner);
    return std::nullopt;
  } else {
    static_assert(unsupported<M>, "this member type has no form or query form");
  }
}

template <record T>
result<T> read_flat_record(std::string_view text) {
  auto pairs = read_form_pairs(text);
  if (!pairs) return fail(error_kind::invalid, pairs.error_text());
  T out{};
  std::array<bool, field_count<T>> seen{};
  for (const auto& [name, field_value] : *pairs) {
    std::optional<std::string> failure;
    for_each_field<T>([&](auto index, const auto& f) {
      if (failure || f.name != name) return;
      if (seen[index]) {
        failure = "duplicate field `" + std::string(f.name) + "`";
        return;
      }
      seen[index] = true;
      failure = read_flat(field_value, out.*(f.member));
    });
    if (failure) return fail(error_kind::invalid, std::move(*failure));
  }
  auto failure = settle_missing_fields<std::optional<std::string>>(
      out, seen, [](std::string_view name) { return "missing field `" + std::string(name) + "`"; });
  if (failure) return fail(error_kind::invalid, std::move(*failure));
  return out;
}

}  // namespace detail

// Reads a form body into the record; an empty body has no fields. A failure is invalid, with the reason's text.
template <record T>
result<T> read_form(std::string_view body) {
  return detail::read_flat_record<T>(body);
}

}  // namespace zelk::json
