// The client side's reading of peers' JSON answers.
#pragma once

#include <string>
#include <string_view>

#include "http/client.hpp"
#include "json/streamed.hpp"
#include "runtime/result.hpp"

namespace zelk::http {

// A peer's JSON answer read straight into its record; whatever is wrong with it, the caller learns only
// "error decoding response body".
template <class T>
result<T> read_answer(std::string_view body) {
  auto parsed = json::read_streamed<T>(body);
  if (!parsed) return fail(std::string(decode_error_text));
  return parsed;
}

}  // namespace zelk::http
