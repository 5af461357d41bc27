// Socket options and counters of the kernel's TCP, kept apart from Asio: <linux/tcp.h> knows the whole
// tcp_info (acknowledged bytes included), which the C library's <netinet/tcp.h> cuts short, and the two
// headers cannot be included together.
#include "http/peer_liveness.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace zelk::http {

namespace {

constexpr int keepalive_probes = 4;

void set_int(int fd, int level, int name, int value) { (void)::setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

void watch_peer_liveness(int fd, std::chrono::milliseconds silence) {
  const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(silence).count());
  set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(std::max<long long>(1, seconds / 3)));
  set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(std::max<long long>(1, seconds / 6)));
  set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes);
  // With keep-alive on, this also decides when unanswered probes end the connection.
  set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(std::max<long long>(1, silence.count())));
}

std::optional<send_progress> read_send_progress(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
  return send_progress{info.tcpi_bytes_acked, static_cast<std::uint64_t>(std::max(queued, 0))};
}

}  // namespace zelk::http
