// The HTTP statuses the routes and clients name, the one map from an error's kind to its status and back, and
// the words the rest of the program reads statuses by.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "runtime/result.hpp"

namespace zelk::http::status {

inline constexpr unsigned switching_protocols = 101;
inline constexpr unsigned ok = 200;
inline constexpr unsigned no_content = 204;
inline constexpr unsigned partial_content = 206;
inline constexpr unsigned bad_request = 400;
inline constexpr unsigned unauthorized = 401;
inline constexpr unsigned forbidden = 403;
inline constexpr unsigned not_found = 404;
inline constexpr unsigned method_not_allowed = 405;
inline constexpr unsigned request_timeout = 408;
inline constexpr unsigned conflict = 409;
inline constexpr unsigned gone = 410;
inline constexpr unsigned precondition_failed = 412;
inline constexpr unsigned payload_too_large = 413;
inline constexpr unsigned unsupported_media_type = 415;
inline constexpr unsigned range_not_satisfiable = 416;
inline constexpr unsigned unprocessable = 422;
inline constexpr unsigned too_many_requests = 429;
inline constexpr unsigned server_error = 500;
inline constexpr unsigned not_implemented = 501;
inline constexpr unsigned unavailable = 503;

// The classes of statuses.
inline constexpr unsigned first_informational = 100;
inline constexpr unsigned first_success = 200;
inline constexpr unsigned last_success = 299;
inline constexpr unsigned first_error = 400;
inline constexpr unsigned first_server_error = 500;
inline constexpr unsigned last_error = 599;
constexpr bool is_informational(unsigned s) { return s >= first_informational && s < first_success; }
constexpr bool is_client_error(unsigned s) { return s >= first_error && s < first_server_error; }
constexpr bool is_server_error(unsigned s) { return s >= first_server_error && s <= last_error; }

}  // namespace zelk::http::status

namespace zelk::http {

// The status that answers an error of this kind, wherever a route turns an error into a response.
constexpr unsigned status_of(error_kind kind) {
  switch (kind) {
    case error_kind::failed:
      return status::server_error;
    case error_kind::invalid:
      return status::bad_request;
    case error_kind::unauthorized:
      return status::unauthorized;
    case error_kind::forbidden:
      return status::forbidden;
    case error_kind::not_found:
      return status::not_found;
    case error_kind::timed_out:
      return status::request_timeout;
    case error_kind::conflict:
      return status::conflict;
    case error_kind::gone:
      return status::gone;
    case error_kind::precondition_failed:
      return status::precondition_failed;
    case error_kind::too_large:
      return status::payload_too_large;
    case error_kind::unprocessable:
      return status::unprocessable;
    case error_kind::unsupported_media:
      return status::unsupported_media_type;
    case error_kind::range_not_satisfiable:
      return status::range_not_satisfiable;
    case error_kind::too_many:
      return status::too_many_requests;
    case error_kind::unavailable:
      return status::unavailable;
    case error_kind::not_implemented:
      return status::not_implemented;
  }
  return status::server_error;
}

// Every kind an error can have, each answered by its own status.
inline constexpr error_kind every_error_kind[] = {
    error_kind::failed,
    error_kind::invalid,
    error_kind::unauthorized,
    error_kind::forbidden,
    error_kind::not_found,
    error_kind::timed_out,
    error_kind::conflict,
    error_kind::gone,
    error_kind::precondition_failed,
    error_kind::too_large,
    error_kind::unprocessable,
    error_kind::unsupported_media,
    error_kind::range_not_satisfiable,
    error_kind::too_many,
    error_kind::unavailable,
    error_kind::not_implemented,
};
// A kind added to error_kind must be added above, or its status would read back as no kind.
static_assert(std::size(every_error_kind) == static_cast<std::size_t>(error_kind::not_implemented) + 1);

// The inverse of status_of: the kind whose status this is, none for a status that no kind is answered with
// (a success among them).
constexpr std::optional<error_kind> kind_of_status(unsigned s) {
  for (error_kind kind : every_error_kind) {
    if (status_of(kind) == s) return kind;
  }
  return std::nullopt;
}

// What a status means to the side that reads it, a peer's answer or this server's own.
constexpr bool is_success_status(unsigned s) { return s >= status::first_success && s <= status::last_success; }
// 200: the whole of what was asked for.
constexpr bool is_ok_status(unsigned s) { return s == status::ok; }
// 204: done, with nothing to tell.
constexpr bool is_empty_success_status(unsigned s) { return s == status::no_content; }
// A client or server error: the other side refused or failed.
constexpr bool is_refusal_status(unsigned s) { return s >= status::first_error && s <= status::last_error; }

// A status with its standard reason phrase, for answers made outside the HTTPS server (the window's page).
struct status_line {
  unsigned code = 0;
  std::string_view reason;
};
// 200 OK.
status_line ok_status_line();
// The status that answers an error of this kind, with its phrase: 404 Not Found.
status_line status_line_of(error_kind kind);

}  // namespace zelk::http
