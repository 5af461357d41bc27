// Records declared once as a table of fields, read leniently from JSON and written compactly in that order.
//
//   struct FileOffer {
//     std::string name; std::string sha256; std::uint64_t size;
//     static constexpr std::string_view record_name = "FileOffer";
//     static constexpr auto fields = std::make_tuple(json::field("name", &FileOffer::name),
//         json::field("sha256", &FileOffer::sha256), json::field("size", &FileOffer::size));
//   };
//
// Reading takes an object with the keys in any order (unknown keys skipped, each known key at most once,
// all but std::optional members required) or an array of the values in declared order. Member types:
// std::string, std::uint64_t/uint32_t/uint16_t/uint8_t, bool, double, zelk::uuid (a string), json::value
// (any JSON, kept as parsed), another record, std::vector<X> (std::vector<std::uint8_t> being a byte
// string: numbers 0 to 255) and std::optional<X> (absent or null reads as nullopt, nullopt writes null).
// A json::raw_json member is written as the text it holds and is never read.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/uuid.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "runtime/result.hpp"

namespace zelk::json {

// Text that its producer vouches is one complete JSON value, such as a command's answer carried inside an
// envelope: written as it is, with no second parse.
struct raw_json {
  std::string text;
};

template <class T, class M>
struct field_def {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr field_def<T, M> field(std::string_view name, M T::*member) {
  return field_def<T, M>{name, member};
}

template <class T>
concept record = requires {
  { T::record_name } -> std::convertible_to<std::string_view>;
  std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value;
};

namespace detail {

template <class>
inline constexpr bool unsupported = false;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
concept unsigned_member = std::unsigned_integral<T> && !std::same_as<T, bool>;

template <record T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(T::fields)>>;

// Calls f(index, field) for every field of T in declared order.
template <record T, class F>
void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(T::fields)), ...);
  }(std::make_index_sequence<field_count<T>>{});
}

// A shape failure with where it was found (ignored when reading an already-parsed value).
struct shape_error {
  std::string text;
  text_position at;
};
using read_outcome = std::optional<shape_error>;

// The fields a text left out, once its named ones are read: an optional one becomes empty, and the first
// required one answers missing(its name). Every reader of records (tree, stream, form) settles them so.
template <class Failure, record T, std::size_t N, class Missing>
Failure settle_missing_fields(T& out, const std::array<bool, N>& seen, Missing missing) {
  Failure failure;
  for_each_field<T>([&](auto index, const auto& f) {
    using member_type = std::remove_cvref_t<decltype(out.*(f.member))>;
    if (failure || seen[index]) return;
    if constexpr (is_optional<member_type>::value)
      out.*(f.member) = std::nullopt;
    else
      failure = missing(f.name);
  });
  return failure;
}

shape_error invalid_type(const value& v, std::string_view expected);
shape_error missing_field(std::string_view name, text_position at);
shape_error duplicate_field(std::string_view name, text_position at);
shape_error invalid_length(std::size_t found, std::string_view record_name, std::size_t expected, text_position at);
// A shape failure as the readers of texts answer it: unprocessable, its text ending with where it was found.
error positioned(shape_error failure);

read_outcome read_string(const value& v, std::string& out);
read_outcome read_unsigned(const value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out);
read_outcome read_bool(const value& v, bool& out);
read_outcome read_double(const value& v, double& out);
read_outcome read_uuid(const value& v, uuid& out);

template <class T>
read_outcome read_into(const value& v, T& out);

template <record T>
read_outcome read_record(const value& v, T& out) {
  constexpr std::size_t n = field_count<T>;
  if (v.is_object()) {
    std::array<bool, n> seen{};
    for (const auto& [key, member] : v.as_object()) {
      read_outcome failure;
      for_each_field<T>([&](auto index, const auto& f) {
        if (failure || f.name != key) return;
        if (seen[index]) {
          failure = duplicate_field(f.name, member.key_end);
          return;
        }
        seen[index] = true;
        failure = read_into(member, out.*(f.member));
      });
      if (failure) return failure;
    }
    return settle_missing_fields<read_outcome>(out, seen,
                                               [&](std::string_view name) { return missing_field(name, v.end); });
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.size() != n) return invalid_length(items.size(), T::record_name, n, v.end);
    read_outcome failure;
    for_each_field<T>([&](auto index, const auto& f) {
      if (!failure) failure = read_into(items[index], out.*(f.member));
    });
    return failure;
  }
  return invalid_type(v, "struct " + std::string(T::record_name));
}

template <class T>
read_outcome read_into(const value& v, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    return read_string(v, out);
  } else if constexpr (std::same_as<T, bool>) {
    return read_bool(v, out);
  } else if constexpr (unsigned_member<T>) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    constexpr std::string_view name = sizeof(T) == 1   ? "u8"
                                      : sizeof(T) == 2 ? "u16"
                                      : sizeof(T) == 4 ? "u32"
                                                       : "u64";
    std::uint64_t n = 0;
    if (auto failure = read_unsigned(v, static_cast<std::uint64_t>(static_cast<T>(-1)), name, n)) return failure;
    out = static_cast<T>(n);
    return std::nullopt;
  } else if constexpr (std::same_as<T, double>) {
    return read_double(v, out);
  } else if constexpr (std::same_as<T, uuid>) {
    return read_uuid(v, out);
  } else if constexpr (std::same_as<T, value>) {
    out = v;
    return std::nullopt;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out = std::nullopt;
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (auto failure = read_into(v, inner)) return failure;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    const auto& items = v.as_array();
    T result;
    result.reserve(items.size());
    for (const auto& item : items) {
      typename T::value_type element{};
      if (auto failure = read_into(item, element)) return failure;
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return std::nullopt;
  } else if constexpr (record<T>) {
    return read_record(v, out);
  } else {
    static_assert(unsupported<T>, "this member type has no JSON form");
  }
}

}  // namespace detail

// Reads a value already parsed; the error is the message alone, e.g.
// "invalid type: integer `5`, expected a string". (A result rather than a variant, which could not tell
// a std::string value from its message.)
template <class T>
result<T> read_value(const value& v) {
  T out{};
  if (auto failure = detail::read_into(v, out)) return fail(std::move(failure->text));
  return out;
}

// Parses the text and reads it; a failure says where, and by its kind whether the JSON was malformed
// (invalid) or of the wrong shape (unprocessable): "missing field `size` at line 1 column 30".
template <class T>
result<T> read(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return parsed.take_error();
  T out{};
  if (auto failure = detail::read_into(*parsed, out)) return detail::positioned(std::move(*failure));
  return out;
}

// Writes any value of a supported member type into the writer (a record as an object, keys in declared order).
template <class T>
void write_to(writer& w, const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::same_as<T, bool>) {
    w.boolean(v);
  } else if constexpr (detail::unsigned_member<T>) {
    w.number(v);
  } else if constexpr (std::same_as<T, double>) {
    w.number(v);
  } else if constexpr (std::same_as<T, uuid>) {
    w.string(v.hyphenated());
  } else if constexpr (std::same_as<T, value>) {
    w.raw(write_value(v));
  } else if constexpr (std::same_as<T, raw_json>) {
    w.raw(v.text);
  } else if constexpr (detail::is_optional<T>::value) {
    if (v)
      write_to(w, *v);
    else
      w.null();
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_to(w, item);
    w.end_array();
  } else if constexpr (record<T>) {
    w.begin_object();
    detail::for_each_field<T>([&](auto, const auto& f) {
      w.key(f.name);
      write_to(w, v.*(f.member));
    });
    w.end_object();
  } else {
    static_assert(detail::unsupported<T>, "this member type has no JSON form");
  }
}

// Compact JSON: no spaces or line breaks, record keys in declared order.
template <class T>
std::string write(const T& v) {
  writer w;
  write_to(w, v);
  return w.take();
}

}  // namespace zelk::json
