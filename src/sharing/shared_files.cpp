// The shared-file list, its replacement by `share_files` and the listing route.
#include "sharing/shared_files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include <utility>

#include "http/readers.hpp"
#include "json/uuid.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"

namespace zelk::sharing {

// Keeps the shared list behind one mutex and turns it into listing entries. A share call builds
// its whole list first and then swaps it in, so readers wait only for the exchange. The route
// checks the credential before the blocking pool reads each entry's metadata afresh. Lookups hand
// out copies, which stay valid after a later replacement.
void shared_file_store::replace(std::vector<shared_file> files) {
  // Outlives the locked block, so the previous entries are freed after the lock is released.
  std::vector<shared_file> old;
  {
    std::lock_guard guard(lock_);
    old = std::exchange(files_, std::move(files));
  }
}

std::optional<shared_file> shared_file_store::find(std::string_view id) {
  std::lock_guard guard(lock_);
  for (const auto& f : files_)
    if (f.id == id) return f;
  return std::nullopt;
}

std::vector<shared_file_info> shared_file_store::list() {
  std::vector<shared_file_info> out;
  std::lock_guard guard(lock_);
  out.reserve(files_.size());
  for (const auto& f : files_)
    if (auto info = describe_shared_file(f)) out.push_back(std::move(*info));
  return out;
}

// The store is replaced even when no path qualifies, which empties the list; a path given twice
// gets two entries with different ids.
std::size_t share_files(shared_file_store& store, const std::vector<std::string>& paths) {
  std::vector<shared_file> next;
  for (const auto& p : paths) {
    struct stat st {};
    // A FIFO or a device would hang or stream forever when served; only plain files are shared.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // realpath allocates its result with malloc, hence free as the deleter; when it fails, the
    // path as given becomes the target.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
    next.push_back(shared_file{uuid::v4().hyphenated(), p, resolved ? std::string(resolved.get()) : p});
  }
  std::size_t count = next.size();
  store.replace(std::move(next));
  return count;
}

std::optional<std::string> final_component(std::string_view path) {
  // Trailing separators and "." components name the same folder; ".." names no component of its own.
  std::string_view last;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // "/a/b/./" leaves "b", since empty and "." parts are passed over; "/a/.." leaves "..", which
    // yields nothing.
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return platform::lossy_utf8(last);
}

std::optional<shared_file_info> describe_shared_file(const shared_file& entry) {
  auto name = final_component(entry.path);
  if (!name) return std::nullopt;
  struct stat st {};
  // Read at listing time, so a file deleted since it was shared drops out of the listing while its
  // entry stays in the store.
  if (::stat(entry.path.c_str(), &st) != 0) return std::nullopt;
  return shared_file_info{entry.id, std::move(*name), static_cast<std::uint64_t>(st.st_size)};
}

runtime::task<http::response> handle_files(http::request& req, shared_file_store& store,
                                           const credential_stores& credentials) {
  auto form = co_await http::read_form<files_form>(req);
  if (!form) co_return form.take_error();
  if (!check_pairing_or_session(form->pairing, credentials))
    co_return http::refuse(error_kind::unauthorized, incorrect_pairing_code_text);
  auto list = [&store] { return store.list(); };
  auto listing = co_await runtime::blocking(std::move(list));
  co_return http::json_response(json::write(listing));
}

}  // namespace zelk::sharing
