// The framework-side body and query readers: their refusals are answered before a handler's own code runs.
#pragma once

#include <string>
#include <string_view>

#include "http/server.hpp"
#include "json/form.hpp"
#include "json/query.hpp"
#include "json/record.hpp"
#include "json/streamed.hpp"

namespace zelk::http {

inline constexpr std::string_view json_content_type_text = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view form_content_type_text =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
inline constexpr std::string_view json_syntax_prefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view json_shape_prefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view form_prefix = "Failed to deserialize form body: ";
inline constexpr std::string_view query_prefix = "Failed to deserialize query string: ";

// application/json, or any application/*+json type, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> value);
// The form reader only asks that the header begin with the form type.
bool is_form_content_type(std::optional<std::string_view> value);

template <class T>
using json_reader = result<T> (*)(std::string_view text);

// The JSON body read by a reader of the route's choosing that gives read()'s failures (e.g. one that keeps
// less in memory); the refusals are the same.
template <class T>
runtime::task<result<T>> read_json_with(request& req, json_reader<T> reader) {
  if (!is_json_content_type(req.header("content-type")))
    co_return fail(error_kind::unsupported_media, std::string(json_content_type_text));
  auto body = co_await req.read_body();
  if (!body) co_return body.take_error();
  auto parsed = reader(*body);
  if (!parsed) {
    // Malformed JSON is invalid; any other failure is JSON of the wrong shape.
    if (parsed.error_kind() == error_kind::invalid)
      co_return fail(error_kind::invalid, std::string(json_syntax_prefix) + parsed.error_text());
    co_return fail(error_kind::unprocessable, std::string(json_shape_prefix) + parsed.error_text());
  }
  co_return std::move(parsed).value();
}

// Read straight into the record: a tree of the text would cost tens of times the body, and these bodies
// come before any credential is checked.
template <class T>
runtime::task<result<T>> read_json(request& req) {
  return read_json_with<T>(req, [](std::string_view text) { return json::read_streamed<T>(text); });
}

template <class T>
runtime::task<result<T>> read_form(request& req) {
  if (!is_form_content_type(req.header("content-type")))
    co_return fail(error_kind::unsupported_media, std::string(form_content_type_text));
  auto body = co_await req.read_body();
  if (!body) co_return body.take_error();
  auto parsed = json::read_form<T>(*body);
  if (!parsed) co_return fail(error_kind::unprocessable, std::string(form_prefix) + parsed.error_text());
  co_return std::move(parsed).value();
}

template <class T>
result<T> read_query(const request& req) {
  auto parsed = json::read_query<T>(req.query());
  if (!parsed) return fail(error_kind::invalid, std::string(query_prefix) + parsed.error_text());
  return std::move(parsed).value();
}

}  // namespace zelk::http
