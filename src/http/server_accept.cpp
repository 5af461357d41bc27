// Accepting connections: each admitted within the caps per address and in all (the longest-idle one closed to
// make room), accept failures told apart from the listener's own, and the descriptor limit raised and kept.
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "http/server_parts.hpp"
#include "runtime/memory_trim.hpp"
#include "runtime/runtime.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitables for a mismatched delete once it inlines them
// into a large coroutine: a false positive of its inliner, not a fault here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::http::server_parts {

using runtime::use_tuple;

namespace {

// Descriptors kept free for files, pipes and the listener itself when the total of connections is derived
// from the descriptor limit.
constexpr std::size_t descriptor_reserve = 128;

}  // namespace

// One served connection as the table sees it.
struct connection_entry {
  explicit connection_entry(std::string a, asio::any_io_executor ex) : address(std::move(a)), strand(std::move(ex)) {}
  const std::string address;
  const asio::any_io_executor strand;
  beast::tcp_stream* stream = nullptr;  // on the strand only: set while the connection can be closed
  // Under the table's lock.
  bool counted = true;  // holds its places; false once it was closed to make room
  bool idle = false;    // waiting for its next request (or its handshake): no request in flight
  std::list<std::shared_ptr<connection_entry>>::iterator idle_at;
};

// Connections held per remote address and in all, and the idle ones, longest idle first; shared by the
// serving loop and every connection task, so connections still running after the loop has ended (a network
// switch) keep being counted.
struct connection_table {
  std::mutex lock;
  std::map<std::string, std::size_t, std::less<>> per_address;
  std::size_t total = 0;
  std::list<std::shared_ptr<connection_entry>> idle;
  std::size_t closed_since_trim = 0;

  // Under the lock.
  void set_idle(const std::shared_ptr<connection_entry>& e) {
    if (!e->counted || e->idle) return;
    e->idle = true;
    e->idle_at = idle.insert(idle.end(), e);
  }
  void set_busy(connection_entry& e) {
    if (!e.idle) return;
    idle.erase(e.idle_at);
    e.idle = false;
  }
  void uncount(connection_entry& e) {
    set_busy(e);
    e.counted = false;
    --total;
    auto it = per_address.find(e.address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  // Closes the longest-idle connection, whose places are free at once; false when none is idle.
  bool evict_one() {
    if (idle.empty()) return false;
    auto victim = idle.front();
    uncount(*victim);
    asio::post(victim->strand, [victim] {
      if (victim->stream) victim->stream->close();
    });
    return true;
  }
};

// Connections closed between two trims of the heap: a burst of them leaves their buffers in the allocator.
constexpr std::size_t closes_per_memory_trim = 64;

connection_ticket::~connection_ticket() {
  if (!table_) return;
  entry_->stream = nullptr;
  bool trim = false;
  {
    std::lock_guard g(table_->lock);
    if (entry_->counted) table_->uncount(*entry_);
    if (++table_->closed_since_trim >= closes_per_memory_trim) {
      table_->closed_since_trim = 0;
      trim = true;
    }
  }
  if (trim) runtime::trim_freed_memory_soon();
}

bool connection_ticket::attach(beast::tcp_stream& stream) {
  entry_->stream = &stream;
  std::lock_guard g(table_->lock);
  return entry_->counted;
}

void connection_ticket::set_idle() {
  std::lock_guard g(table_->lock);
  table_->set_idle(entry_);
}

bool connection_ticket::set_busy() {
  std::lock_guard g(table_->lock);
  table_->set_busy(*entry_);
  return entry_->counted;
}

namespace {

std::optional<connection_ticket> admit(const std::shared_ptr<connection_table>& table, const std::string& address,
                                       const asio::any_io_executor& strand, std::size_t per_address,
                                       std::size_t total) {
  std::lock_guard g(table->lock);
  auto mine = table->per_address.find(address);
  if (mine != table->per_address.end() && mine->second >= per_address) return std::nullopt;
  if (table->total >= total && !table->evict_one()) return std::nullopt;
  ++table->per_address[address];
  ++table->total;
  auto entry = std::make_shared<connection_entry>(address, strand);
  // Until its first request a connection holds nothing the client is waiting for.
  table->set_idle(entry);
  return connection_ticket(table, std::move(entry));
}

// Accept failures that concern one connection, not the listener.
bool is_per_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::network_down || ec == asio::error::host_unreachable || ec == asio::error::timed_out ||
         ec.value() == EPROTO || ec.value() == ENONET || ec.value() == EHOSTDOWN || ec.value() == ENETUNREACH ||
         ec.value() == EPERM || ec.value() == EOPNOTSUPP;
}

// Failures that last until something is freed: retrying at once would only spin.
bool is_shortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// The total of connections stays below the descriptor limit, so that files and the listener keep some.
std::size_t total_within_descriptors(std::size_t wanted) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  auto soft = static_cast<std::size_t>(rl.rlim_cur);
  std::size_t room = soft > 2 * descriptor_reserve ? soft - descriptor_reserve : soft / 2;
  return std::min(wanted, room);
}

}  // namespace

}  // namespace zelk::http::server_parts

namespace zelk::http {

using namespace server_parts;

void raise_descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);  // a refusal leaves the old limit, which still works
}

runtime::task<result<void>> serve_https(tcp::acceptor listener, std::shared_ptr<const router> routes,
                                        tls_identity identity, std::function<void(const std::string&)> on_listening,
                                        server_limits limits) {
  auto tls = make_tls_context(identity);
  if (!tls) co_return tls.take_error();
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  if (on_listening) on_listening(local.address().to_string() + ":" + std::to_string(local.port()));
  auto table = std::make_shared<connection_table>();
  const std::size_t total = total_within_descriptors(limits.total);
  for (;;) {
    auto [aec, socket] = co_await listener.async_accept(asio::make_strand(runtime::io()), use_tuple);
    if (aec == asio::error::operation_aborted) {
      // The task was aborted: the listener closes with this frame.
      throw boost::system::system_error(aec);
    }
    if (aec) {
      if (is_shortage(aec)) {
        // The pause takes no cancellation slot of its own (reusing the accept's slot memory for a timer trips
        // the undefined-behaviour checker); an abort meanwhile is raised by the next accept.
        asio::steady_timer pause(co_await asio::this_coro::executor, limits.accept_pause);
        co_await pause.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
        continue;
      }
      if (is_per_connection_error(aec)) continue;
      co_return fail(aec.message());
    }
    boost::system::error_code rec;
    auto peer = socket.remote_endpoint(rec);
    if (rec) continue;  // already gone
    std::string address = peer.address().to_string();
    auto strand = socket.get_executor();
    auto ticket = admit(table, address, strand, limits.per_address, total);
    if (!ticket) continue;  // refused: the socket closes here
    std::string remote = address + ":" + std::to_string(peer.port());
    runtime::spawn_detached_on(strand, serve_connection(std::move(socket), *tls, routes, std::move(*ticket), limits,
                                                        std::move(remote)));
  }
}

}  // namespace zelk::http
