// The client's error texts: the request's own, the one chosen when a request ends, and the status texts and
// status lines.
#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <iterator>
#include <optional>
#include <string_view>

#include "http/client_parts.hpp"
#include "http/status.hpp"

namespace zelk::http {

namespace bhttp = boost::beast::http;

namespace client_parts {

std::string builder_error_text(std::string_view url) { return "builder error for url (" + std::string(url) + ")"; }

void note_transport(exchange_state& state, const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out || ec == asio::error::host_unreachable || ec == asio::error::network_unreachable)
    state.peer_lost = true;
}

result<client_response> finish(outcome how, exchange_state& state, std::string_view url,
                               std::chrono::milliseconds stall_limit) {
  if (how != outcome::complete && how != outcome::own_failure && state.peer_lost)
    return fail(peer_lost_error_text(url));
  switch (how) {
    case outcome::stalled:
      return fail(upload_stalled_error_text(stall_limit, url));
    case outcome::complete:
      return std::move(state.res);
    case outcome::own_failure:
      return std::move(*state.own_text);
    case outcome::body_failed:
      if (!state.answered) return fail(sending_error_text(url));
      // The body of a failed answer is never used: its status is the whole answer.
      if (http::is_refusal_status(state.res.status)) {
        state.res.body.clear();
        return std::move(state.res);
      }
      return fail(std::string(decode_error_text));
    case outcome::no_answer:
      break;
  }
  return fail(sending_error_text(url));
}

}  // namespace client_parts

namespace {

// The standard reason phrase, none for a code without one. Beast also names a few codes that no standard
// defines; those have none.
std::optional<std::string_view> reason_of(unsigned status) {
  constexpr unsigned nonstandard[] = {444, 499, 599};
  auto code = bhttp::int_to_status(status);
  if (code == bhttp::status::unknown || std::find(std::begin(nonstandard), std::end(nonstandard), status) !=
                                            std::end(nonstandard)) {
    return std::nullopt;
  }
  auto reason = bhttp::obsolete_reason(code);
  return std::string_view(reason.data(), reason.size());
}

status_line line_of(unsigned status) { return {status, reason_of(status).value_or(std::string_view())}; }

}  // namespace

std::string status_text(unsigned status) {
  constexpr std::string_view unknown = "<unknown status code>";
  return std::to_string(status) + " " + std::string(reason_of(status).value_or(unknown));
}

status_line ok_status_line() { return line_of(status::ok); }

status_line status_line_of(error_kind kind) { return line_of(status_of(kind)); }

std::string status_error_text(unsigned status, std::string_view url) {
  std::string_view kind;
  if (http::status::is_client_error(status))
    kind = "client";
  else if (http::status::is_server_error(status))
    kind = "server";
  else
    return "";
  return "HTTP status " + std::string(kind) + " error (" + status_text(status) + ") for url (" + std::string(url) +
         ")";
}

result<client_response> error_for_status(client_response res, std::string_view url) {
  auto text = status_error_text(res.status, url);
  if (!text.empty()) return fail(std::move(text));
  return res;
}

std::string sending_error_text(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}

std::string peer_lost_error_text(std::string_view url) {
  return "connection lost: the peer stopped answering for url (" + std::string(url) + ")";
}

std::string upload_stalled_error_text(std::chrono::milliseconds limit, std::string_view url) {
  const bool whole_seconds = limit.count() % 1000 == 0;
  const std::string span =
      whole_seconds ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
  return "upload stalled: the peer accepted no data for " + span + " for url (" + std::string(url) + ")";
}

}  // namespace zelk::http
