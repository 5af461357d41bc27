// Memory of the HTTPS service under many idle TLS connections: the server runs in a child process, this
// one opens the connections on loopback and prints the child's RSS before, with and after them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "support/local_server.hpp"
#include "support/tls_test_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelk;
using test_support::tls_client_options;
using test_support::tls_test_client;

// Measures how a TLS server's resident memory grows with idle connections and how far it falls
// back after they close. The process forks first: the child serves and sends its port through one
// pipe, while the parent keeps the other pipe open for as long as the child should live. The
// parent then warms the server up, samples memory, opens the connections from several threads,
// samples again, times one new client, closes everything and polls. The order matters, since each
// figure is compared with the sample taken before the connections.
constexpr std::size_t mib = 1024 * 1024;
// What the connections may add while open, and how close to its start the server must come back once
// they are closed, within after_wait.
constexpr std::size_t open_target = 150 * mib;
constexpr std::size_t closed_target = 32 * mib;
constexpr auto after_wait = 15s;
constexpr auto settle = 2s;
constexpr int openers = 8;
constexpr int per_source = 60;  // below the per-address cap

struct settings {
  int connections = 2000;
  bool request = true;  // one GET on each connection before it sits idle
  bool check = false;   // exit 1 when a target is missed; stops waiting once back near the start
};


runtime::task<http::response> answer_hello(http::request&) { co_return http::text_response(200, "hello"); }

// Finds the VmRSS line in the kernel's status text and converts it from kB to bytes: "VmRSS:  5120
// kB" gives 5120 * 1024 = 5242880. The number parser skips the padding and stops at the unit.
// Returns 0 when the file can't be opened or has no such line.
std::size_t rss_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

double in_mib(std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(mib); }

// The child: serves until its parent closes the pipe.
[[noreturn]] void serve(int port_pipe, int stop_pipe) {
  http::raise_descriptor_limit();
  auto routes = std::make_shared<http::router>();
  routes->add(http::method::get, "/", 16 * 1024, answer_hello);
  test_support::local_server server(routes, test_support::make_test_identity());
  unsigned short port = server.port();
  if (::write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(2);
  char c;
  // Nothing needs to be written to this pipe: read blocks until every write end is closed, then
  // returns 0. That also ends the child if the parent exits early.
  while (::read(stop_pipe, &c, 1) > 0) {
  }
  std::_Exit(0);
}

// Succeeds only if the request was sent and the answer contains the greeting, so an error response
// counts as a failure too.
bool say_hello(tls_test_client& c) {
  if (!c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
  auto res = c.read_response();
  return res && res->find("hello") != std::string::npos;
}

// A host that has no connection yet asks once while the others are open: how long its answer takes.
std::optional<double> newcomer_ms(unsigned short port) {
  tls_client_options o;
  o.bind_address = "127.0.1.1";
  auto started = std::chrono::steady_clock::now();
  tls_test_client c;
  if (!c.connect(port, o) || !say_hello(c)) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--check") {
      s.check = true;
    } else if (a == "--handshake-only") {
      s.request = false;
    } else if (a == "--connections" && i + 1 < argc) {
      s.connections = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--connections N] [--handshake-only] [--check]\n", argv[0]);
      return 2;
    }
  }
  // Set before the fork so both processes inherit it; a write to a closed peer then returns an
  // error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  http::raise_descriptor_limit();
  int port_pipe[2], stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 2;
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    serve(port_pipe[1], stop_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  unsigned short port = 0;
  // Blocks until the child has its port. If the child dies first, the read returns 0, because the
  // parent has closed its own copy of the write end.
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 2;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> shared(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  {
    // One full exchange before the first sample, so that one-time allocations count as part of the
    // starting level and not as a cost of the idle connections.
    tls_test_client warm;
    if (!warm.connect(port) || !say_hello(warm)) return 2;
  }
  std::this_thread::sleep_for(settle);
  std::size_t before = rss_of(child);

  // Sized once, before the threads start; each thread uses its own elements, so the vector needs
  // no lock.
  std::vector<tls_test_client> idle(static_cast<std::size_t>(s.connections));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < openers; ++t) {
    threads.emplace_back([&, t] {
      tls_client_options o;
      o.shared_context = shared.get();
      // Thread t takes every eighth index starting at t, so no index is opened twice.
      for (int i = t; i < s.connections; i += openers) {
        o.bind_address = "127.0." + std::to_string(2 + i / per_source / 250) + "." +
                         std::to_string(1 + i / per_source % 250);
        auto& c = idle[static_cast<std::size_t>(i)];
        if (!c.connect(port, o) || (s.request && !say_hello(c))) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(settle);
  std::size_t with = rss_of(child);
  // Runs after the sample, so its own connection is not counted, and before the closing loop, so
  // the server is still loaded.
  auto newcomer = newcomer_ms(port);
  for (auto& c : idle) c.close();

  auto closed = std::chrono::steady_clock::now();
  std::size_t after = rss_of(child);
  while (std::chrono::steady_clock::now() - closed < after_wait) {
    std::this_thread::sleep_for(250ms);
    after = rss_of(child);
    if (s.check && after <= before + closed_target) break;
  }
  auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();

  ::close(stop_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);

  std::printf("idle TLS connections: %d (%s), %d failed to open\n", s.connections,
              s.request ? "one request each" : "handshake only", failed.load());
  std::printf("server RSS before: %.1f MiB\n", in_mib(before));
  std::printf("server RSS with:   %.1f MiB (+%.1f MiB, %.1f KiB per connection)\n", in_mib(with),
              in_mib(with - before), static_cast<double>(with - before) / 1024.0 / s.connections);
  std::printf("server RSS after:  %.1f MiB (%+.1f MiB, %.1f s after closing)\n", in_mib(after),
              in_mib(after) - in_mib(before), waited);
  if (newcomer)
    std::printf("a new host meanwhile: answered in %.0f ms\n", *newcomer);
  else
    std::printf("a new host meanwhile: refused\n");
  if (!s.check) return 0;
  // With 40 MiB at the start, the limits are 190 MiB while open and 72 MiB afterwards. The
  // newcomer only has to be answered; its time is not judged.
  bool ok = failed.load() == 0 && with <= before + open_target && after <= before + closed_target && newcomer;
  if (!ok)
    std::printf("targets missed: all open, under +%zu MiB while open, within %zu MiB of the start after, a new "
                "host answered\n",
                open_target / mib, closed_target / mib);
  return ok ? 0 : 1;
}
