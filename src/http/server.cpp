// The handler-facing types of the HTTPS service: errors and answers, and the router that finds a route's
// handler and its body limits.
#include "http/server.hpp"

#include <algorithm>

#include "http/status.hpp"

namespace zelk::http {

response::response(error e)
    : status(status_of(e.kind)), content_type(std::string(text_content_type)), body(std::move(e.text)) {}

response json_response(std::string json) {
  response r;
  r.status = status::ok;
  r.content_type = "application/json";
  r.body = std::move(json);
  return r;
}

response text_response(unsigned status, std::string text) {
  response r;
  r.status = status;
  r.content_type = std::string(text_content_type);
  r.body = std::move(text);
  return r;
}

response text_response(std::string text) { return text_response(status::ok, std::move(text)); }

response status_response(unsigned status) {
  response r;
  r.status = status;
  return r;
}

response bare_refusal(error_kind kind) { return status_response(status_of(kind)); }

response no_content() { return status_response(status::no_content); }

response partial_content() { return status_response(status::partial_content); }

void router::add(method m, std::string_view path, std::uint64_t body_limit, handler h) {
  routes_[std::string(path)].push_back(route{m, body_limit, std::move(h)});
}

router::match router::find(std::string_view method_name, std::string_view path) const {
  match out;
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    out.status = status::not_found;
    return out;
  }
  std::string allow;
  for (const auto& r : it->second) {
    bool get = r.m == method::get;
    if ((get && (method_name == "GET" || method_name == "HEAD")) || (!get && method_name == "POST")) {
      out.h = &r.h;
      out.body_limit = std::min(r.limit, global_limit_);
      out.whole_body_limit = r.limit < global_limit_ ? r.limit : std::min(whole_body_default_limit, global_limit_);
      return out;
    }
    if (!allow.empty()) allow += ",";
    allow += get ? "GET,HEAD" : "POST";
  }
  out.status = status::method_not_allowed;
  out.allow = allow;
  return out;
}

}  // namespace zelk::http
