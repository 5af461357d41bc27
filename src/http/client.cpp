// HTTPS client towards other desktops: TLS 1.3, pinned or accept-any, with a small pool of kept-alive
// connections per client.
#include "http/client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <variant>

#include "http/alpn.hpp"
#include "http/client_parts.hpp"
#include "runtime/runtime.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitables for a mismatched delete once it inlines them
// into a large coroutine: a false positive of its inliner, not a fault here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::http {

namespace beast = boost::beast;
using namespace client_parts;

namespace {

// Durations beyond this are treated as no limit at all, so adding them to now cannot overflow.
constexpr auto longest_deadline = std::chrono::hours(24 * 365 * 100);

std::optional<clock::time_point> deadline_after(clock::time_point start,
                                                std::optional<clock::duration> limit) {
  if (!limit || *limit > longest_deadline) return std::nullopt;
  return start + std::max(*limit, clock::duration::zero());
}

// Runs the work until it ends or the deadline passes; at the deadline the work is cancelled and awaited.
template <class T>
runtime::task<std::optional<T>> within(clock::time_point deadline, runtime::task<T> work) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

}  // namespace

struct client::impl {
  client_options options;
  std::optional<fingerprint> pin;
  ssl::context tls{ssl::context::tls_client};
  bool tls_ready = false;
  std::shared_ptr<connection_pool> pool;

  explicit impl(client_options o)
      : options(std::move(o)),
        pool(std::make_shared<connection_pool>(options.pool_idle_limit, options.pool_per_destination)) {
    SSL_CTX* c = tls.native_handle();
    tls_ready = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
                SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1;
    if (options.mode == client_options::trust::pinned) {
      pin = decode_fingerprint(options.pinned_fingerprint);
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(pin_verifier{pin});
    } else {
      tls.set_verify_mode(ssl::verify_none);
      // SSL_CTX_set_alpn_protos answers 0 on success.
      tls_ready = tls_ready && SSL_CTX_set_alpn_protos(c, alpn_http11, alpn_http11_size) == 0;
    }
  }

  runtime::task<result<client_response>> perform(client_request req, head_check check, body_sink sink) {
    auto dest = parse_url(req.url);
    bool well_formed = dest && is_token(req.method) && is_header_value(req.content_type);
    for (const auto& [name, value] : req.headers) well_formed = well_formed && is_token(name) && is_header_value(value);
    if (!well_formed) co_return fail(builder_error_text(req.url));
    if (!tls_ready) co_return fail(sending_error_text(req.url));
    // The request runs on a strand so that its deadline timers and cancellation never race. A caller already
    // on a strand (every task of the runtime is) keeps it: Boost 1.81's co_spawn hands a cancellation over to
    // another executor through a pointer that can outlive the spawned task, which AddressSanitizer caught as a
    // use after free when a download was cancelled just as its request ended.
    auto ex = co_await asio::this_coro::executor;
    if (ex.target<asio::strand<asio::io_context::executor_type>>() ||
        ex.target<asio::strand<asio::any_io_executor>>()) {
      auto answer = co_await exchange(std::move(req), std::move(*dest), std::move(check), std::move(sink));
      co_return std::move(*answer);
    }
    auto strand = asio::make_strand(ex);
    auto work = exchange(std::move(req), std::move(*dest), std::move(check), std::move(sink));
    auto answer = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
    co_return std::move(*answer);
  }

  // Wrapped in an optional only because a spawned task's value must be default-constructible.
  runtime::task<std::optional<result<client_response>>> exchange(client_request req, destination dest,
                                                                 head_check check, body_sink sink) {
    const auto start = clock::now();
    const auto request_deadline = deadline_after(start, req.timeout);
    auto open_by = deadline_after(start, options.connect_timeout);
    if (request_deadline && (!open_by || *request_deadline < *open_by)) open_by = request_deadline;
    const bool pinned = options.mode == client_options::trust::pinned;
    const std::string key = dest.host_header;
    const auto silence = options.peer_silence_limit;
    const auto stall_limit = options.upload_stall_limit;

    for (bool first_attempt = true;; first_attempt = false) {
      std::unique_ptr<connection> conn = first_attempt ? pool->take(key) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        conn = std::make_unique<connection>(co_await asio::this_coro::executor, tls.native_handle());
        if (!conn->stream.valid()) co_return fail(sending_error_text(req.url));
        bool opened = false;
        if (open_by) {
          opened = (co_await within(*open_by, open_connection(conn->stream, dest, pinned, pin, silence)))
                       .value_or(false);
        } else {
          opened = co_await open_connection(conn->stream, dest, pinned, pin, silence);
        }
        if (!opened) co_return fail(sending_error_text(req.url));
      }

      exchange_state state;
      outcome how;
      if (request_deadline) {
        auto ended =
            co_await within(*request_deadline, talk(conn->stream, dest, req, check, sink, state, stall_limit));
        how = ended ? *ended : state.answered ? outcome::body_failed : outcome::no_answer;
        if (!ended) state.reusable = false;
      } else {
        how = co_await talk(conn->stream, dest, req, check, sink, state, stall_limit);
      }
      // A kept-alive connection that the server closed just as it was taken answers nothing: the request
      // goes again once on a new connection. A streamed body cannot be sent twice, and a peer that vanished
      // would only cost a connect time-out more.
      if (how == outcome::no_answer && reused && !state.answered && !req.stream && !state.peer_lost) continue;
      if (how == outcome::complete && state.reusable) pool->put(key, std::move(conn));
      co_return finish(how, state, req.url, stall_limit);
    }
  }
};

std::optional<std::string_view> client_response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

client::client(client_options options) : impl_(std::make_unique<impl>(std::move(options))) {}
client::~client() = default;

std::size_t client::idle_connections() const { return impl_->pool->idle_count(); }

runtime::task<result<client_response>> client::send(client_request req) {
  head_check no_check;
  body_sink none;
  co_return co_await impl_->perform(std::move(req), std::move(no_check), std::move(none));
}

runtime::task<result<client_response>> client::send_streamed(client_request req, body_sink sink) {
  head_check no_check;
  co_return co_await impl_->perform(std::move(req), std::move(no_check), std::move(sink));
}

runtime::task<result<client_response>> client::send_streamed(client_request req, head_check check, body_sink sink) {
  co_return co_await impl_->perform(std::move(req), std::move(check), std::move(sink));
}

}  // namespace zelk::http
