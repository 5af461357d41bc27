// The HTTPS service's handler-facing types: requests, answers, the router and the serving loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/body_budget.hpp"
#include "http/status.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace zelk::http {

enum class method { get, post };

// Every error body, and every other plain text answer, is this.
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

// Where a streamed response takes its bytes from: fills the buffer, answers the count (0 at the end).
using body_source = std::function<runtime::task<result<std::size_t>>(std::span<char> buffer)>;

struct response {
  unsigned status = http::status::ok;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A streamed body of known length replaces `body` when set.
  body_source stream;
  std::uint64_t stream_length = 0;

  response() = default;
  // The error's text as text/plain, with the status that status_of gives its kind.
  response(error e);  // NOLINT: an error is a response
};

response json_response(std::string json);
// A plain text with this status; routes answer 200 with the one-argument form and refuse with an error kind.
response text_response(unsigned status, std::string text);
response text_response(std::string text);
// A handler's refusal: the text answered with its kind's status.
inline response refuse(error_kind kind, std::string_view text) { return response(fail(kind, std::string(text))); }
inline response refuse(error e) { return response(std::move(e)); }
// The kind's status with no body.
response bare_refusal(error_kind kind);
// 204: done, nothing to tell.
response no_content();
// 206: the body is the part of the whole that its Content-Range header names.
response partial_content();
response status_response(unsigned status);

// The texts of a streamed body's own failures (a broken transport carries the transport's text).
inline constexpr std::string_view body_idle_text = "timed out";
inline constexpr std::string_view body_too_large_text = "length limit exceeded";

class request {
 public:
  virtual ~request() = default;
  virtual std::string_view method_name() const = 0;  // "GET", "HEAD", "POST"
  virtual std::string_view path() const = 0;
  virtual std::string_view query() const = 0;  // after '?', without it; empty when absent
  // Header names compare without regard to case.
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The peer's address as "ip:port".
  virtual std::string remote_endpoint() const = 0;

  // The whole body under the route's limit, or the framework's refusal (too large, too slow, no room).
  virtual runtime::task<result<std::string>> read_body() = 0;
  // The next piece of the body into the buffer (never empty), waiting at most `idle` for it: the bytes placed,
  // 0 once the body has ended. Its errors: timed_out when `idle` passed without a byte, too_large past the
  // route's limit, failed (with the transport's text) when the body broke off.
  virtual runtime::task<result<std::size_t>> read_some(std::span<char> buffer,
                                                       std::chrono::steady_clock::duration idle) = 0;
};

using handler = std::function<runtime::task<response>(request&)>;

// A route without a limit of its own below the router-wide one reads at most this much as a whole body:
// anyone on the network can send a request, and a whole body is held in memory.
inline constexpr std::uint64_t whole_body_default_limit = 16 * 1024;
// Forms read whole (pairing, disconnect, cancels, listings) are tiny; without a limit of their own anyone on
// the network could make the server buffer up to the router-wide limit without any credential.
inline constexpr std::uint64_t small_form_body_limit = 8192;

class router {
 public:
  // Routes match the path exactly; a GET route answers HEAD too. A limit below the router-wide one is the
  // route's own and also bounds read_body; otherwise read_body is bounded by whole_body_default_limit.
  void add(method m, std::string_view path, std::uint64_t body_limit, handler h);
  // The limit over every route and the fallback.
  void set_global_limit(std::uint64_t limit) { global_limit_ = limit; }

  struct match {
    const handler* h = nullptr;
    std::uint64_t body_limit = 0;        // what the body may hold in all, streamed reads included
    std::uint64_t whole_body_limit = 0;  // what read_body may gather in memory
    unsigned status = 0;  // 404 or 405 when h is null
    std::string allow;    // for 405
  };
  match find(std::string_view method_name, std::string_view path) const;

 private:
  struct route {
    method m;
    std::uint64_t limit;
    handler h;
  };
  std::map<std::string, std::vector<route>, std::less<>> routes_;
  std::uint64_t global_limit_ = UINT64_MAX;
};

struct tls_identity {
  std::string cert_der;
  std::string key_der;  // PKCS#8
};

inline constexpr auto tls_handshake_limit = std::chrono::seconds(10);
// From the first byte of a request to the end of its header.
inline constexpr auto request_header_limit = std::chrono::seconds(60);
// Between requests on a kept-alive connection, and before the first one.
inline constexpr auto keep_alive_idle_limit = std::chrono::seconds(120);
// A whole body is held in memory, so however slowly it trickles it must have arrived within this.
inline constexpr auto whole_body_receive_limit = std::chrono::seconds(60);
// An answer whose bytes the socket does not take for this long (a client that stopped reading) ends the
// connection.
inline constexpr auto response_write_progress_limit = std::chrono::seconds(60);
inline constexpr std::size_t connections_per_address_limit = 64;
// At the total, a new connection takes the place of the one that has waited longest for its next request
// (one with a request in flight is never closed for it); only when every connection is busy is it refused.
inline constexpr std::size_t connections_total_limit = 4096;
// How long accepting rests when the process is out of descriptors or memory, instead of retrying at once.
inline constexpr auto accept_pause_on_shortage = std::chrono::milliseconds(250);
// How long a closing connection keeps reading (and discarding) a body it will not use, so that the answer
// already sent is not destroyed by a reset.
inline constexpr auto lingering_close_limit = std::chrono::seconds(2);

// The service's own limits; tests shorten them.
struct server_limits {
  std::chrono::steady_clock::duration header_time = request_header_limit;
  std::chrono::steady_clock::duration keep_alive_idle = keep_alive_idle_limit;
  std::chrono::steady_clock::duration whole_body_time = whole_body_receive_limit;
  std::chrono::steady_clock::duration write_progress = response_write_progress_limit;
  std::size_t per_address = connections_per_address_limit;
  std::size_t total = connections_total_limit;
  std::chrono::steady_clock::duration accept_pause = accept_pause_on_shortage;
  std::chrono::steady_clock::duration linger = lingering_close_limit;
  // Whole bodies held in memory at once (nullptr: the process-wide budget), and how long one waits for room.
  body_budget* bodies = nullptr;
  std::chrono::steady_clock::duration body_wait = body_budget_wait;
};

// Raises the soft limit of open descriptors to the hard one: every connection holds one.
void raise_descriptor_limit();

// Serves HTTPS on the bound listener until accepting fails as a whole; abortable through the task's
// cancellation. Connections already accepted keep running in their own tasks when it ends.
// on_listening is called with "ip:port" once the TLS configuration is ready, before the first accept.
// Connections are refused beyond the limit per remote address; at the total (which also stays below the
// descriptor limit) the longest-idle connection makes room, else the new one is refused. A header or a whole
// body that does not arrive in time, an idle kept-alive connection and an answer the client does not read
// close the connection.
runtime::task<result<void>> serve_https(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const router> routes,
                                        tls_identity identity, std::function<void(const std::string&)> on_listening,
                                        server_limits limits = {});

}  // namespace zelk::http
