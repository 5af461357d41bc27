// Flushing a folder so that the names made in it survive a crash, one flush shared by those asking at once.
#pragma once

#include <functional>

namespace zelk::platform {

// The flush itself, fsync(2) unless a test plays it: 0, or -1 with errno set.
using folder_flush = std::function<int(int fd)>;

// Flushes the folder open at `dir_fd` and answers 0 or the flush's errno. Only a flush that begins after the
// call covers it: one asking while a flush of the same folder runs waits for the next, which then covers
// every caller that arrived meanwhile. So concurrent placements in one folder share their journal commits.
int sync_folder_shared(int dir_fd);
int sync_folder_shared(int dir_fd, const folder_flush& flush);

}  // namespace zelk::platform
