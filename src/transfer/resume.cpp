// The transfer registry and the resume routes: opening an approved upload, reporting it, withdrawing it.
#include "transfer/resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "connectivity/sessions.hpp"
#include "http/answers.hpp"
#include "http/client.hpp"
#include "http/readers.hpp"
#include "json/record.hpp"
#include "platform/beneath.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/system_error.hpp"
#include "runtime/unique_fd.hpp"
#include "transfer/batch_routes.hpp"
#include "transfer/file_names.hpp"
#include "transfer/services.hpp"

namespace zelk::transfer {

namespace {


// Received files and folders get the usual permissions of new ones; the user's umask narrows them.
constexpr mode_t new_file_mode = 0666;
constexpr mode_t new_folder_mode = 0777;

// The receive folder and its partial folder (made when missing), then the empty partial file in it.
result<void> create_partial_file(const std::filesystem::path& base, const std::string& name) {
  auto folder = platform::open_folder(base, true);
  if (!folder) return fail(system_error_text(errno));
  auto partial = platform::make_folders_beneath(folder.get(), platform::partial_folder_name, new_folder_mode);
  if (!partial) return fail(system_error_text(errno));
  return create_new_empty_file(partial.get(), name);
}

result<std::uint64_t> file_length(const std::filesystem::path& base, const std::filesystem::path& relative) {
  auto folder = platform::open_folder(base, false);
  if (!folder) return fail(system_error_text(errno));
  auto file = platform::open_beneath(folder.get(), relative.native(), O_PATH);
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return fail(system_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// A missing file counts as deleted already; a link in its place goes itself, never what it names.
result<void> delete_if_present(const std::filesystem::path& base, const std::filesystem::path& relative) {
  auto folder = platform::open_folder(base, false);
  if (!folder) return errno == ENOENT ? result<void>{} : fail(system_error_text(errno));
  auto at = platform::locate_beneath(folder.get(), relative.native());
  if (!at) return errno == ENOENT ? result<void>{} : fail(system_error_text(errno));
  if (::unlinkat(at.folder.get(), at.name.c_str(), 0) != 0 && errno != ENOENT) return fail(system_error_text(errno));
  return {};
}

// The registry part of POST /resume/init: capacity, folders, the empty partial file and the entry.
runtime::task<result<uuid>> open_transfer(services& s, const resume_init_form& form, const std::string& token) {
  auto& transfers = s.transfers;
  // Held through folder and file creation so two initialisations cannot both pass the cap.
  auto guard = co_await transfers.mutex().lock();
  if (transfers.size() >= transfers.capacity())
    co_return fail(error_kind::unavailable, std::string(registry_full_text));
  auto base = platform::receive_base_folder(s.downloads_folder);
  if (!base) co_return base.take_error();

  auto id = uuid::v4();
  auto entry = std::make_shared<transfer_entry>();
  entry->sha256 = ascii_lower(form.sha256);
  entry->owner_token = token;
  entry->name = form.name;
  const std::string partial_name = id.hyphenated() + std::string(platform::partial_file_suffix);
  entry->folder = *base;
  entry->partial_path = std::filesystem::path(platform::partial_folder_name) / partial_name;
  // The name passed the file-name rule, so it is one component and cannot leave the base folder.
  entry->destination_path = form.name;
  entry->size = form.size;

  auto make_file = [base = *base, partial_name] { return create_partial_file(base, partial_name); };
  auto created = co_await runtime::blocking(std::move(make_file));
  if (!created) co_return created.take_error();
  transfers.insert(id, std::move(entry));
  co_return id;
}

}  // namespace

result<void> create_new_empty_file(int dir, const std::string& name) {
  unique_fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode));
  if (!file) return fail(system_error_text(errno));
  return {};
}

std::shared_ptr<transfer_entry> transfer_registry::get(const uuid& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::size_t remove_stale_partial_files(const std::filesystem::path& base,
                                       std::filesystem::file_time_type::duration age) {
  auto folder = platform::open_folder(base, false);
  if (!folder) return 0;
  // Every folder is opened beneath the receive folder without following links, so a link planted in the
  // place of a partial folder never leads the removal elsewhere.
  std::vector<unique_fd> partial_folders;
  if (auto own = platform::open_beneath(folder.get(), platform::partial_folder_name, O_RDONLY | O_DIRECTORY))
    partial_folders.push_back(std::move(own));
  for (const auto& name : platform::names_in(folder.get())) {
    if (name.rfind(batch_folder_prefix, 0) != 0) continue;
    auto path = name + "/" + std::string(platform::partial_folder_name);
    if (auto batch = platform::open_beneath(folder.get(), path, O_RDONLY | O_DIRECTORY))
      partial_folders.push_back(std::move(batch));
  }
  const auto cutoff = std::chrono::system_clock::now() - age;
  std::size_t removed = 0;
  for (const auto& dir : partial_folders) {
    for (const auto& name : platform::names_in(dir.get())) {
      struct stat st {};
      if (!ends_with(name, platform::partial_file_suffix) ||
          ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      auto written = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (written > cutoff) continue;
      if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
    }
  }
  return removed;
}

result<std::string> require_session(const http::request& req, connectivity::session_registry& sessions) {
  auto token = session_header_value(req);
  if (sessions.lookup(token) == connectivity::session_kind::unknown)
    return fail(error_kind::unauthorized, std::string(invalid_session_text));
  return token;
}

runtime::task<result<std::shared_ptr<transfer_entry>>> find_transfer(transfer_registry& reg, uuid id) {
  std::shared_ptr<transfer_entry> entry;
  {
    auto guard = co_await reg.mutex().lock();
    entry = reg.get(id);
  }
  if (!entry) co_return fail(error_kind::not_found, std::string(transfer_not_found_text));
  co_return entry;
}

result<transfer_status> read_transfer_status(std::string_view body) {
  return http::read_answer<transfer_status>(body);
}

http::response write_transfer_status(const transfer_status& status) {
  return http::json_response(json::write(status));
}

runtime::task<http::response> handle_resume_init(http::request& req, services& s) {
  auto read = co_await http::read_form<resume_init_form>(req);
  if (!read) co_return read.take_error();
  auto form = std::move(*read);

  auto session = require_session(req, s.sessions);
  if (!session) co_return session.take_error();
  auto token = std::move(*session);

  if (!is_sha256_hex(form.sha256)) co_return http::refuse(error_kind::invalid, invalid_hash_text);
  // The offer refused the same size as invalid; here it is a body that would be too large.
  if (form.size > max_file_size) co_return http::refuse(error_kind::too_large, file_too_large_text);
  if (!is_valid_file_name(form.name)) co_return http::refuse(error_kind::invalid, invalid_filename_text);

  // Browser sessions proved the pairing code for this very upload; desktops must have the user's approval.
  if (s.sessions.lookup(token) == connectivity::session_kind::desktop) {
    if (!form.approval_id) co_return http::refuse(error_kind::forbidden, approval_required_text);
    auto consumed = consume_file_approval(s.approvals, token, *form.approval_id, form.name, form.size, form.sha256);
    if (!consumed) co_return http::refuse(consumed.take_error());
  }

  auto opened = co_await open_transfer(s, form, token);
  if (!opened) co_return opened.take_error();
  auto id = *opened;

  transfer_status status;
  status.id = id;
  status.offset = 0;
  status.size = form.size;
  status.completed = false;
  co_return write_transfer_status(status);
}

namespace {

// The id route's common start: the query, the caller's session, then the entry it names.
struct addressed_entry {
  uuid id;
  std::string token;
  std::shared_ptr<transfer_entry> entry;
};

runtime::task<result<addressed_entry>> find_addressed_entry(http::request& req, services& s) {
  auto query = http::read_query<id_query>(req);
  if (!query) co_return query.take_error();
  auto id = query->id;
  auto session = require_session(req, s.sessions);
  if (!session) co_return session.take_error();
  auto token = std::move(*session);
  auto found = co_await find_transfer(s.transfers, id);
  if (!found) co_return found.take_error();
  co_return addressed_entry{id, std::move(token), std::move(*found)};
}

}  // namespace

runtime::task<http::response> handle_resume_status(http::request& req, services& s) {
  auto addressed = co_await find_addressed_entry(req, s);
  if (!addressed) co_return addressed.take_error();
  auto [id, token, entry] = std::move(*addressed);

  auto guard = co_await entry->lock.lock();
  if (entry->owner_token != token) co_return http::refuse(error_kind::forbidden, access_denied_text);
  if (entry->cancelled) co_return http::refuse(error_kind::gone, transfer_cancelled_text);
  transfer_status status;
  status.id = id;
  status.size = entry->size;
  if (entry->completed) {
    status.offset = entry->size;
    status.completed = true;
    co_return write_transfer_status(status);
  }
  auto measure = [base = entry->folder, path = entry->partial_path] { return file_length(base, path); };
  auto length = co_await runtime::blocking(std::move(measure));
  if (!length) co_return http::refuse(length.take_error());
  status.offset = *length;
  status.completed = false;
  co_return write_transfer_status(status);
}

runtime::task<http::response> handle_resume_cancel(http::request& req, services& s) {
  auto addressed = co_await find_addressed_entry(req, s);
  if (!addressed) co_return addressed.take_error();
  auto [id, token, entry] = std::move(*addressed);

  {
    auto guard = co_await entry->lock.lock();
    if (entry->owner_token != token) co_return http::refuse(error_kind::forbidden, access_denied_text);
    if (entry->completed) co_return http::refuse(error_kind::conflict, transfer_completed_text);
    entry->cancelled = true;
    auto remove = [base = entry->folder, path = entry->partial_path] { return delete_if_present(base, path); };
    auto removed = co_await runtime::blocking(std::move(remove));
    // The entry stays, cancelled, so a repeated cancel can try the deletion again.
    if (!removed) co_return http::refuse(removed.take_error());
  }
  {
    auto guard = co_await s.transfers.mutex().lock();
    s.transfers.erase(id);
  }
  log::line("[ZELK Control] Remote transfer cancelled: " + id.hyphenated());
  co_return http::no_content();
}

}  // namespace zelk::transfer
