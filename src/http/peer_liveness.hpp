// What the kernel knows of a TCP peer: keep-alive and unacknowledged-data limits that end a connection to a
// peer that vanished, and how much of what was written the peer has acknowledged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zelk::http {

// Keep-alive probes after a third of `silence` without traffic, then every sixth; unacknowledged data,
// unanswered probes, or data held back by a window the peer keeps closed, for `silence`, fail the connection
// (ETIMEDOUT). A live peer's kernel answers probes however long its program takes to answer, so a peer
// that is slow to answer is waited for; one that is gone (a dropped link, a host switched off) is not.
// Best effort: a socket that refuses an option keeps the kernel's defaults.
void watch_peer_liveness(int fd, std::chrono::milliseconds silence);

struct send_progress {
  std::uint64_t acknowledged = 0;  // bytes the peer acknowledged since the connection opened
  std::uint64_t waiting = 0;       // bytes in the socket not yet acknowledged, unsent ones included
};

// None when the kernel does not tell.
std::optional<send_progress> read_send_progress(int fd);

}  // namespace zelk::http
