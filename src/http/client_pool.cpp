// The client's pool of idle kept-alive connections, each closed at its idle limit or dropped when it stirs.
#include <poll.h>

#include <boost/beast/core/stream_traits.hpp>

#include "http/client_parts.hpp"
#include "runtime/runtime.hpp"

namespace zelk::http::client_parts {

namespace beast = boost::beast;

std::unique_ptr<connection> connection_pool::take(const std::string& key) {
  std::lock_guard g(lock_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& entries = it->second;
  std::unique_ptr<connection> found;
  while (!entries.empty() && !found) {
    auto entry = std::move(entries.back());  // the most recently used is the most likely alive
    entries.pop_back();
    entry.timer->cancel();
    if (clock::now() - entry.since < idle_limit_ && quiet(*entry.conn)) found = std::move(entry.conn);
  }
  if (entries.empty()) idle_.erase(it);
  return found;
}

void connection_pool::put(const std::string& key, std::unique_ptr<connection> conn) {
  std::lock_guard g(lock_);
  auto& entries = idle_[key];
  if (entries.size() >= per_destination_) entries.pop_front();  // the oldest goes first
  idle_entry entry;
  entry.id = next_id_++;
  entry.conn = std::move(conn);
  entry.since = clock::now();
  entry.timer = std::make_unique<asio::steady_timer>(runtime::io(), idle_limit_);
  std::weak_ptr<connection_pool> self = weak_from_this();
  entry.timer->async_wait([self, key, id = entry.id](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto pool = self.lock()) pool->expire(key, id);
  });
  entries.push_back(std::move(entry));
}

std::size_t connection_pool::idle_count() {
  std::lock_guard g(lock_);
  std::size_t n = 0;
  for (const auto& [key, entries] : idle_) n += entries.size();
  return n;
}

bool connection_pool::quiet(connection& c) {
  pollfd p{};
  p.fd = beast::get_lowest_layer(c.stream).socket().native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, 0) == 0;
}

void connection_pool::expire(const std::string& key, std::uint64_t id) {
  std::unique_ptr<connection> closing;
  std::lock_guard g(lock_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return;
  auto& entries = it->second;
  for (auto e = entries.begin(); e != entries.end(); ++e) {
    if (e->id == id) {
      closing = std::move(e->conn);
      entries.erase(e);
      break;
    }
  }
  if (entries.empty()) idle_.erase(it);
}

}  // namespace zelk::http::client_parts
