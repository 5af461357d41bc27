// Link-refusing resolution beneath a folder descriptor: openat2 where the kernel has it, else one O_NOFOLLOW
// component at a time.
#include "platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace zelk::platform {

namespace {

std::atomic<bool> walk_forced{false};
std::atomic<bool> openat2_missing{false};

// The kernel answers EAGAIN when a rename raced the resolution; a retry resolves afresh.
constexpr int openat2_retries = 8;
// One openat2 path, its terminating zero included, must fit PATH_MAX; longer paths go in pieces.
constexpr std::size_t max_piece_bytes = PATH_MAX - 1;
constexpr int folder_flags = O_RDONLY | O_DIRECTORY;

using components = std::vector<std::string_view>;

// The path's components without empty and "." ones; nothing (EXDEV) for an absolute path or a "..".
std::optional<components> split(std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  components out;
  std::size_t i = 0;
  while (i <= relative.size()) {
    std::size_t j = relative.find('/', i);
    if (j == std::string_view::npos) j = relative.size();
    auto part = relative.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

int open_with_how(int dir, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN || attempt == openat2_retries) return static_cast<int>(fd);
  }
}

// Joins components into pieces that each fit one openat2 call.
std::vector<std::string> pieces_of(std::span<const std::string_view> parts) {
  std::vector<std::string> out;
  for (auto part : parts) {
    if (out.empty() || out.back().size() + 1 + part.size() > max_piece_bytes) {
      out.emplace_back(part);
    } else {
      out.back() += '/';
      out.back() += part;
    }
  }
  return out;
}

// Answers nothing when openat2 itself is missing, so the caller walks instead.
std::optional<unique_fd> open_by_openat2(int dir, std::span<const std::string_view> parts, int flags, mode_t mode) {
  auto pieces = pieces_of(parts);
  unique_fd held;
  int at = dir;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    unique_fd next(open_with_how(at, pieces[i].c_str(), last ? flags : folder_flags, mode));
    if (!next) {
      if (errno == ENOSYS && !held) {
        openat2_missing = true;
        return std::nullopt;
      }
      return unique_fd{};
    }
    held = std::move(next);
    at = held.get();
  }
  return held;
}

unique_fd open_by_walk(int dir, std::span<const std::string_view> parts, int flags, mode_t mode) {
  unique_fd held;
  int at = dir;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    std::string name(parts[i]);
    unique_fd next(::openat(at, name.c_str(), (last ? flags : folder_flags) | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!next) {
      // A link where a folder belongs answers ENOTDIR here; openat2 calls it ELOOP, and so does the walk.
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
      return {};
    }
    held = std::move(next);
    at = held.get();
  }
  // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
  struct stat st {};
  if ((flags & O_PATH) && (::fstat(held.get(), &st) != 0 || S_ISLNK(st.st_mode))) {
    errno = ELOOP;
    return {};
  }
  return held;
}

unique_fd open_parts(int dir, std::span<const std::string_view> parts, int flags, mode_t mode) {
  if (parts.empty()) return unique_fd(::openat(dir, ".", flags | O_CLOEXEC, mode));
  if (!walk_forced && !openat2_missing) {
    if (auto fd = open_by_openat2(dir, parts, flags, mode)) return std::move(*fd);
  }
  return open_by_walk(dir, parts, flags, mode);
}

unique_fd make_parts(int dir, std::span<const std::string_view> parts, mode_t mode) {
  unique_fd found = open_parts(dir, parts, folder_flags, 0);
  if (found || errno != ENOENT || parts.empty()) return found;
  unique_fd parent = make_parts(dir, parts.first(parts.size() - 1), mode);
  if (!parent) return {};
  std::string name(parts.back());
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) return {};
  return unique_fd(::openat(parent.get(), name.c_str(), folder_flags | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

void force_component_walk(bool on) { walk_forced = on; }

unique_fd open_folder(const std::filesystem::path& folder, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      errno = ec.value();
      return {};
    }
  }
  return unique_fd(::open(folder.c_str(), folder_flags | O_CLOEXEC));
}

unique_fd open_beneath(int dir, std::string_view relative, int flags, mode_t mode) {
  auto parts = split(relative);
  if (!parts) {
    errno = EXDEV;
    return {};
  }
  return open_parts(dir, *parts, flags, mode);
}

unique_fd make_folders_beneath(int dir, std::string_view relative, mode_t mode) {
  auto parts = split(relative);
  if (!parts) {
    errno = EXDEV;
    return {};
  }
  return make_parts(dir, *parts, mode);
}

located locate_beneath(int dir, std::string_view relative) {
  auto parts = split(relative);
  if (!parts || parts->empty()) {
    errno = parts ? EINVAL : EXDEV;
    return {};
  }
  located out;
  out.folder = open_parts(dir, std::span(*parts).first(parts->size() - 1), folder_flags, 0);
  if (out.folder) out.name = std::string(parts->back());
  return out;
}

std::vector<std::string> names_in(int dir) {
  std::vector<std::string> out;
  int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return out;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return out;
  }
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

int remove_tree_at(int dir, const std::string& name) {
  unique_fd folder(::openat(dir, name.c_str(), folder_flags | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return 0;
    if (errno != ELOOP && errno != ENOTDIR) return -1;
    // A link or a file: its own name goes, nothing it points to.
    return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
  }
  int first_error = 0;
  for (const auto& n : names_in(folder.get()))
    if (remove_tree_at(folder.get(), n) != 0 && first_error == 0) first_error = errno;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) first_error = errno;
  if (first_error == 0) return 0;
  errno = first_error;
  return -1;
}

}  // namespace zelk::platform
