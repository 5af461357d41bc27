// Linux answers to the platform questions: getifaddrs, a routed UDP probe, gethostname, XDG user dirs.
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "runtime/utf8.hpp"
#include "runtime/unique_fd.hpp"

namespace zelk::platform {
namespace {

// A documentation address (RFC 5737): connecting to it picks the outbound route without sending anything.
constexpr const char* probe_destination = "192.0.2.1";
constexpr std::uint16_t probe_port = 80;

// Scratch space for getpwuid_r, which puts the strings of the entry here; an entry that does not
// fit makes the lookup fail, and home_dir() then answers an empty path.
constexpr std::size_t passwd_buffer_size = 16384;
constexpr const char* home_variable = "$HOME";

std::string system_error_text(int code) { return std::strerror(code); }

// The address goes in as the socket structures hold it, in network byte order, unlike
// is_private_ipv4(), which wants host order. INET_ADDRSTRLEN already counts the terminating zero.
std::string ipv4_text(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}


}  // namespace

std::filesystem::path home_dir() {
  // A HOME that is set but empty counts as unset, so the password database is asked next.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  passwd entry{};
  passwd* found = nullptr;
  auto buffer = std::make_unique<char[]>(passwd_buffer_size);
  // A user id without an entry is no error: the call answers 0 and leaves `found` null, hence both
  // tests.
  if (getpwuid_r(getuid(), &entry, buffer.get(), passwd_buffer_size, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    // The string lives in `buffer`; building the returned path copies it before the buffer is
    // freed.
    return found->pw_dir;
  }
  return {};
}

std::filesystem::path config_dir(const std::filesystem::path& home) {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
  // Without this test an empty home would give the relative path ".config", looked up in whatever
  // the working directory is.
  if (home.empty()) return {};
  return home / ".config";
}

namespace {

// Reads one `KEY="value"` line of user-dirs.dirs; answers the folder when the line sets `key`.
std::optional<std::filesystem::path> parse_user_dir_line(std::string_view line, std::string_view key,
                                                         const std::filesystem::path& home) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks();
  // This also rejects longer keys that merely begin with `key`: for XDG_MUSIC_DIR, a line setting
  // XDG_MUSIC_DIRS passes the prefix test but has 'S' here instead of '='.
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);

  bool from_home = false;
  if (line.starts_with(home_variable)) {
    line.remove_prefix(std::strlen(home_variable));
    // The variable name must end here: "$HOME/Music" and plain "$HOME" pass, "$HOMES/Music" does
    // not.
    if (line.empty() || (line.front() != '/' && line.front() != '"')) return std::nullopt;
    from_home = true;
  } else if (line.empty() || line.front() != '/') {
    return std::nullopt;  // only $HOME-relative and absolute folders are valid
  }

  std::string rest;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      closed = true;
      break;
    }
    // A backslash makes the next character literal, so \" adds a quote to the folder name instead
    // of closing the value.
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    rest.push_back(c);
  }
  // Text after the closing quote is ignored, but a value that is never closed does not count as a
  // setting.
  if (!closed) return std::nullopt;
  if (!from_home) return std::filesystem::path(rest);
  if (home.empty()) return std::nullopt;
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  // The leading slashes had to go first, because joining an absolute path drops the left side:
  // "/home/u" / "/Music" is "/Music", while "/home/u" / "Music" is "/home/u/Music". An empty rest
  // means the value was $HOME itself.
  return rest.empty() ? home : home / rest;
}

}  // namespace

bool is_private_ipv4(std::uint32_t host_order_addr) {
  const std::uint32_t first = host_order_addr >> 24;
  const std::uint32_t second = (host_order_addr >> 16) & 0xFF;
  if (first == 10) return true;
  if (first == 172) return second >= 16 && second <= 31;
  if (first == 192) return second == 168;
  return false;
}

result<std::vector<network_adapter>> list_private_ipv4_adapters() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(system_error_text(errno));
  // Frees the whole list on every way out; the adapters keep their own strings, so nothing points
  // into it afterwards.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

  std::vector<network_adapter> adapters;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface may be listed without an address, and the family has to be known before the
    // cast to sockaddr_in below.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!is_private_ipv4(ntohl(addr->sin_addr.s_addr))) continue;
    adapters.push_back(network_adapter{lossy_utf8(entry->ifa_name ? entry->ifa_name : ""), ipv4_text(addr->sin_addr)});
  }
  return adapters;
}

// Connecting a UDP socket only fixes its peer, which makes the kernel choose a route and with it
// the source address; getsockname then reads that address back. The result is not filtered through
// is_private_ipv4(), so it can be a public address.
result<std::string> detect_local_ip() {
  // Closed on every path out.
  unique_fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (!sock) return fail(system_error_text(errno));

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return fail(system_error_text(errno));
  }

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(probe_port);
  inet_pton(AF_INET, probe_destination, &destination.sin_addr);
  // With no route towards the destination this fails, so a computer that is offline gets an error
  // here rather than a wildcard address.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
    return fail(system_error_text(errno));
  }

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return fail(system_error_text(errno));
  }
  return ipv4_text(local.sin_addr);
}

std::optional<std::string> computer_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back from the call and stays zero, so the name is terminated even if the
  // system cuts it short.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return lossy_utf8(name);
}

// The file is read anew on each call, so a changed setting is seen without a restart.
std::filesystem::path user_dir(std::string_view key, std::string_view fallback_name) {
  const std::filesystem::path home = home_dir();
  std::optional<std::filesystem::path> chosen;
  if (auto config = config_dir(home); !config.empty()) {
    // A missing file needs no special case: the first getline fails, nothing is chosen and the
    // fallback applies.
    std::ifstream dirs(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
      if (auto found = parse_user_dir_line(line, key, home)) chosen = std::move(found);  // the last setting wins
    }
  }
  // Tested before the home folder, because an absolute setting is usable even when no home is
  // known.
  if (chosen) return *chosen;
  if (home.empty()) return {};
  return home / fallback_name;
}

std::filesystem::path downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }

// Only composes the path; the folder is neither created nor checked here.
result<std::filesystem::path> receive_base_folder(const std::filesystem::path& chosen) {
  std::filesystem::path downloads = chosen;
  if (downloads.empty()) downloads = downloads_dir();
  if (downloads.empty()) return fail(std::string(downloads_unavailable_text));
  return downloads / receive_folder_name;
}

std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }

}  // namespace zelk::platform
