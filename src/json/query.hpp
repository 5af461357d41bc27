// URL query strings read into records by the same rules as form bodies.
#pragma once

#include <string>
#include <string_view>

#include "json/form.hpp"

namespace zelk::json {

// The query without its '?'; an empty query has no fields. A zelk::uuid member that does not parse fails
// with "UUID parsing failed: " and the UUID reader's text.
template <record T>
result<T> read_query(std::string_view query) {
  return detail::read_flat_record<T>(query);
}

}  // namespace zelk::json
