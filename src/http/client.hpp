// HTTPS client towards other desktops: TLS 1.3 only, pinned or accept-any, no redirects, no proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "runtime/result.hpp"

namespace zelk::http {

inline constexpr auto client_connect_timeout = std::chrono::seconds(10);
// Idle kept-alive connections close after this, before the server's own limit (120 s) would.
inline constexpr auto client_pool_idle_limit = std::chrono::seconds(90);
inline constexpr std::size_t client_pool_per_destination = 16;
// A peer that answers nothing for this long, not even its kernel's acknowledgements and keep-alive answers,
// is taken for gone (a dropped link, a host switched off): its connection fails, whatever the request waits for.
inline constexpr auto client_peer_silence_limit = std::chrono::seconds(25);
// A request body of which the peer acknowledges nothing for this long, while bytes wait to reach it, fails.
inline constexpr auto client_upload_stall_limit = std::chrono::seconds(25);

struct client_options {
  enum class trust { pinned, accept_any };
  trust mode = trust::pinned;
  std::string pinned_fingerprint;  // lowercase hex SHA-256 of the leaf certificate's DER
  std::chrono::steady_clock::duration connect_timeout = client_connect_timeout;
  std::chrono::steady_clock::duration pool_idle_limit = client_pool_idle_limit;
  std::size_t pool_per_destination = client_pool_per_destination;  // idle connections kept per host and port
  std::chrono::milliseconds peer_silence_limit = client_peer_silence_limit;
  std::chrono::milliseconds upload_stall_limit = client_upload_stall_limit;
};

struct client_request {
  std::string method = "GET";
  std::string url;  // "https://host:port/path?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  // A streamed body of declared length replaces `body` when set.
  body_source stream;
  std::uint64_t stream_length = 0;
  // The whole request, from connecting to the last byte of the answer; none when empty.
  std::optional<std::chrono::steady_clock::duration> timeout;
  // The most of an answer's body that is kept in memory (64 MiB when unset); more fails the request.
  std::optional<std::size_t> body_limit;
};

struct client_response {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const;
};

// Receives a streamed answer's body piece by piece; an error ends the request with that text.
using body_sink = std::function<runtime::task<result<void>>(std::span<const char> piece)>;
// Looks at an answer's status and headers before any of its body is read; an error ends the request at
// once with that text, the body unread.
using head_check = std::function<runtime::task<result<void>>(const client_response& head)>;

class client {
 public:
  explicit client(client_options options);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Any answer, whatever its status; errors are the transport's: "error sending request for url (…)".
  runtime::task<result<client_response>> send(client_request req);
  // As send, with the body handed to the sink instead of kept (only for 2xx answers; others keep theirs).
  runtime::task<result<client_response>> send_streamed(client_request req, body_sink sink);
  // As send_streamed, with the head checked first: whatever its status, nothing of the body is read or kept
  // unless the check passes.
  runtime::task<result<client_response>> send_streamed(client_request req, head_check check, body_sink sink);

  // Kept-alive connections waiting for the next request.
  std::size_t idle_connections() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The code and its standard reason phrase, "422 Unprocessable Entity"; "<unknown status code>" in place of a
// phrase for codes without one.
std::string status_text(unsigned status);
// "HTTP status client error (429 Too Many Requests) for url (…)" and the 5xx form; empty for other statuses.
std::string status_error_text(unsigned status, std::string_view url);
// Answers the status error for 4xx/5xx, else the response itself.
result<client_response> error_for_status(client_response res, std::string_view url);
inline constexpr std::string_view decode_error_text = "error decoding response body";
std::string sending_error_text(std::string_view url);  // "error sending request for url (…)"
// The peer's kernel stopped answering for the silence limit:
// "connection lost: the peer stopped answering for url (…)".
std::string peer_lost_error_text(std::string_view url);
// "upload stalled: the peer accepted no data for 25 s for url (…)".
std::string upload_stalled_error_text(std::chrono::milliseconds limit, std::string_view url);

}  // namespace zelk::http
