// No-replace placement: linkat(2), falling back to renameat2(RENAME_NOREPLACE) where links are refused.
#include "platform/placement.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath.hpp"
#include "platform/folder_sync.hpp"
#include "runtime/system_error.hpp"

namespace zelk::platform {

namespace {

// What link(2) answers on a file system that has no hard links: EPERM from vfat and exFAT, EOPNOTSUPP or
// ENOSYS from network and FUSE mounts. EXDEV and EMLINK are not among them: a rename cannot help there.
bool links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Without AT_SYMLINK_FOLLOW a link under the staging name would be linked itself, never what it points to.
int system_link(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0);
}

int system_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

error failure(int err) {
  if (err == EEXIST) return fail(error_kind::conflict, system_error_text(err));
  return fail(system_error_text(err));
}

error replaced() { return fail(std::string(staging_replaced_text)); }

// Whether `name` in `dir` is the very file open as `file`, a link under that name never being followed.
bool names_file(int dir, const std::string& name, const struct stat& file) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

}  // namespace

placement_calls system_placement_calls() { return placement_calls{system_link, system_rename_noreplace}; }

result<void> place_no_replace(const placement_request& r, const placement_calls& calls) {
  struct stat staged {};
  if (::fstat(r.file, &staged) != 0) return failure(errno);
  if (!names_file(r.from_dir, r.from, staged)) return replaced();
  if (calls.link(r.from_dir, r.from.c_str(), r.to_dir, r.to.c_str()) == 0) {
    // Swapped between the look and the link: the final name holds something else, which goes again.
    if (!names_file(r.to_dir, r.to, staged)) {
      ::unlinkat(r.to_dir, r.to.c_str(), 0);
      return replaced();
    }
    // The data is already under its final name; a leftover staging name is harmless.
    ::unlinkat(r.from_dir, r.from.c_str(), 0);
  } else {
    int err = errno;
    if (!links_unsupported(err)) return failure(err);
    if (calls.rename_noreplace(r.from_dir, r.from.c_str(), r.to_dir, r.to.c_str()) != 0) return failure(errno);
    if (!names_file(r.to_dir, r.to, staged)) {
      ::unlinkat(r.to_dir, r.to.c_str(), 0);
      return replaced();
    }
  }
  // The new name survives a crash only once its folder is flushed; a failure here leaves the file in place.
  sync_folder_shared(r.to_dir);
  return {};
}

result<void> place_no_replace(const placement_request& request) {
  return place_no_replace(request, system_placement_calls());
}

result<void> place_no_replace_beneath(int dir, int file, std::string_view from, std::string_view to) {
  auto staged = locate_beneath(dir, from);
  if (!staged) return failure(errno);
  auto target = locate_beneath(dir, to);
  if (!target) return failure(errno);
  return place_no_replace(placement_request{file, staged.folder.get(), staged.name, target.folder.get(), target.name});
}

}  // namespace zelk::platform
