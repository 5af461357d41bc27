// One flush per folder at a time; those who ask meanwhile share the next.
#include "platform/folder_sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace zelk::platform {

namespace {

struct folder_rounds {
  std::uint64_t started = 0;   // flushes begun
  std::uint64_t finished = 0;  // flushes ended; a round number covers the callers that came before it began
  int error = 0;               // of the last ended flush
  std::size_t callers = 0;     // the entry lives while someone waits on it
};

struct folder_table {
  std::mutex lock;
  std::condition_variable ended;
  std::map<std::pair<dev_t, ino_t>, folder_rounds> folders;
};

folder_table& table() {
  static auto* t = new folder_table;  // never destroyed: a flush may still end while the process exits
  return *t;
}

int run_flush(const folder_flush& flush, int fd) { return flush(fd) == 0 ? 0 : errno; }

}  // namespace

int sync_folder_shared(int dir_fd, const folder_flush& flush) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return run_flush(flush, dir_fd);
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  auto& t = table();
  std::unique_lock guard(t.lock);
  auto& rounds = t.folders[key];
  ++rounds.callers;
  const std::uint64_t needed = rounds.started + 1;
  while (rounds.finished < needed) {
    if (rounds.started == rounds.finished) {
      // Nobody is flushing this folder: this caller flushes for itself and everyone who arrives meanwhile.
      const std::uint64_t round = ++rounds.started;
      guard.unlock();
      int err = run_flush(flush, dir_fd);
      guard.lock();
      rounds.finished = round;
      rounds.error = err;
      t.ended.notify_all();
    } else {
      t.ended.wait(guard);
    }
  }
  int err = rounds.error;
  if (--rounds.callers == 0) t.folders.erase(key);
  return err;
}

int sync_folder_shared(int dir_fd) { return sync_folder_shared(dir_fd, [](int fd) { return ::fsync(fd); }); }

}  // namespace zelk::platform
