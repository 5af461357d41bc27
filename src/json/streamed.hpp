// Records read straight from the text, without the tree that read() builds first: the same records and the
// same failure texts as read(), in memory proportional to what is kept rather than to the text's structure.
//
// The text is checked first, so a syntax failure anywhere wins over a shape failure, as it does for read().
// Items of arrays read into std::vector members count against `max_kept_items` across the whole record:
// past it, items are still read and judged but not kept. A caller whose rules refuse more items than that
// gets the same verdict either way, without holding what it would refuse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/parser.hpp"
#include "json/record.hpp"

namespace zelk::json {

namespace detail {

struct stream_state {
  explicit stream_state(std::string_view text, std::size_t max_kept) : p(text), kept_left(max_kept) {}
  parser p;
  std::size_t kept_left;
};

// The value here as the tree would hold it for a failure text: scalars whole, arrays and objects passed
// over and answered empty (their kind and end are all a failure text names of them).
inline value take_shallow(parser& p) {
  const char c = p.next();
  value v;
  if (c == '[' || c == '{') {
    p.parse_value(nullptr, 0);
    v = c == '[' ? value::from_array({}) : value::from_object({});
  } else {
    p.parse_value(&v, 0);
  }
  v.end = p.consumed();
  return v;
}

// After an opening bracket or an item: whether another item follows (its comma taken), or the closing
// bracket (taken).
inline bool more_items(parser& p) {
  const char c = p.next();
  if (c == ']' || c == '}') {
    p.advance();
    return false;
  }
  if (c == ',') p.advance();
  return true;
}

template <class T>
read_outcome stream_into(stream_state& st, T& out);

template <record T>
read_outcome stream_record(stream_state& st, T& out) {
  constexpr std::size_t n = field_count<T>;
  parser& p = st.p;
  const char c = p.next();
  if (c == '{') {
    p.advance();
    std::array<bool, n> seen{};
    std::string key;
    while (more_items(p)) {
      key.clear();
      p.next();
      p.parse_string(&key);
      const text_position key_end = p.consumed();
      p.next();
      p.advance();  // ':'
      bool known = false;
      read_outcome failure;
      for_each_field<T>([&](auto index, const auto& f) {
        if (known || f.name != key) return;
        known = true;
        if (seen[index]) {
          failure = duplicate_field(f.name, key_end);
          return;
        }
        seen[index] = true;
        failure = stream_into(st, out.*(f.member));
      });
      if (failure) return failure;
      if (!known) p.parse_value(nullptr, 0);
    }
    const text_position end = p.consumed();
    return settle_missing_fields<read_outcome>(out, seen,
                                               [&](std::string_view name) { return missing_field(name, end); });
  }
  if (c == '[') {
    // The length is judged before any item, as the tree reader does: count first, then read.
    const auto start = p.here();
    p.advance();
    std::size_t count = 0;
    while (more_items(p)) {
      p.parse_value(nullptr, 0);
      ++count;
    }
    if (count != n) return invalid_length(count, T::record_name, n, p.consumed());
    p.go_back(start);
    p.advance();
    read_outcome failure;
    for_each_field<T>([&](auto, const auto& f) {
      if (failure) return;
      more_items(p);
      failure = stream_into(st, out.*(f.member));
    });
    if (failure) return failure;
    more_items(p);  // the closing bracket
    return std::nullopt;
  }
  return invalid_type(take_shallow(p), "struct " + std::string(T::record_name));
}

template <class T>
read_outcome stream_into(stream_state& st, T& out) {
  parser& p = st.p;
  if constexpr (std::same_as<T, value>) {
    p.parse_value(&out, 0);
    return std::nullopt;
  } else if constexpr (is_optional<T>::value) {
    if (p.next() == 'n') {
      (void)take_shallow(p);
      out = std::nullopt;
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (auto failure = stream_into(st, inner)) return failure;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (is_vector<T>::value) {
    if (p.next() != '[') return invalid_type(take_shallow(p), "a sequence");
    p.advance();
    T result;
    while (more_items(p)) {
      typename T::value_type element{};
      if (auto failure = stream_into(st, element)) return failure;
      if (st.kept_left == 0) continue;
      --st.kept_left;
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return std::nullopt;
  } else if constexpr (record<T>) {
    return stream_record(st, out);
  } else {
    // Scalars: the member readers of the tree judge them, so the texts cannot differ.
    return read_into(take_shallow(p), out);
  }
}

}  // namespace detail

template <class T>
result<T> read_streamed(std::string_view text, std::size_t max_kept_items = SIZE_MAX) {
  if (auto checked = check(text); !checked) return checked.take_error();
  detail::stream_state st(text, max_kept_items);
  T out{};
  if (auto failure = detail::stream_into(st, out)) return detail::positioned(std::move(*failure));
  return out;
}

}  // namespace zelk::json
