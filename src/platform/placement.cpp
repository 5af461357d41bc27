// No-replace placement: link(2), falling back to renameat2(RENAME_NOREPLACE) where links are refused.
#include "platform/placement.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folder_sync.hpp"
#include "runtime/system_error.hpp"
#include "runtime/unique_fd.hpp"

namespace zelk::platform {

namespace {

// What link(2) answers on a file system that has no hard links: EPERM from vfat and exFAT, EOPNOTSUPP or
// ENOSYS from network and FUSE mounts. EXDEV and EMLINK are not among them: a rename cannot help there.
bool links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

int system_rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// The new name survives a crash only once its folder is flushed; a failure here leaves the file in place.
void sync_folder(const std::filesystem::path& file) {
  unique_fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  sync_folder_shared(dir.get());
}

placement failure(int err) {
  if (err == EEXIST) return placement{placement_outcome::exists, {}};
  return placement{placement_outcome::failed, system_error_text(err)};
}

}  // namespace

placement_calls system_placement_calls() { return placement_calls{::link, system_rename_noreplace}; }

placement place_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                           const placement_calls& calls) {
  if (calls.link(from.c_str(), to.c_str()) == 0) {
    // The data is already under its final name; a leftover staging name is harmless.
    ::unlink(from.c_str());
  } else {
    int err = errno;
    if (!links_unsupported(err)) return failure(err);
    if (calls.rename_noreplace(from.c_str(), to.c_str()) != 0) return failure(errno);
  }
  sync_folder(to);
  return placement{};
}

placement place_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return place_no_replace(from, to, system_placement_calls());
}

}  // namespace zelk::platform
