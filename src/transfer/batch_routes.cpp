// Batch offer and initialisation. The offer's digest covers the canonical manifest, so what the user
// approved is exactly what initialisation builds; the approval is consumed before anything is created.
#include "transfer/batch_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "connectivity/sessions.hpp"
#include "http/answers.hpp"
#include "http/client.hpp"
#include "http/readers.hpp"
#include "platform/beneath.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/system_error.hpp"
#include "transfer/batch_manifest.hpp"
#include "transfer/services.hpp"

namespace zelk::transfer {

namespace {

// Batch folders get the usual permissions of a new folder; the user's umask narrows them.
constexpr mode_t new_folder_mode = 0777;

struct pending_file {
  uuid id;
  std::shared_ptr<transfer_entry> entry;
};

// Creates one batch's folder tree and empty partial files; blocking. Every folder is made and opened
// beneath the receive folder without following links, so a link planted in the tree fails the build instead
// of leading it elsewhere. On a failure after the batch folder exists, that folder goes again with
// everything made in it, so the caller inserts nothing.
result<std::vector<pending_file>> build_batch_tree(const std::filesystem::path& base, const uuid& batch_id,
                                                   const transfer_manifest& manifest, const std::string& token,
                                                   const batch_init_options& options) {
  auto folder = platform::open_folder(base, true);
  if (!folder) return fail(system_error_text(errno));
  const auto batch_name = std::string(batch_folder_prefix) + batch_id.hyphenated();
  // mkdirat(2) itself refuses an existing folder, so a batch never lands in another one's tree.
  if (::mkdirat(folder.get(), batch_name.c_str(), new_folder_mode) != 0) return fail(system_error_text(errno));

  auto undo = [&folder, &batch_name](std::string text) {
    platform::remove_tree_at(folder.get(), batch_name);
    return fail(std::move(text));
  };
  auto batch = platform::open_beneath(folder.get(), batch_name, O_RDONLY | O_DIRECTORY);
  if (!batch) return undo(system_error_text(errno));
  if (::mkdirat(batch.get(), std::string(platform::partial_folder_name).c_str(), new_folder_mode) != 0)
    return undo(system_error_text(errno));
  auto partial = platform::open_beneath(batch.get(), platform::partial_folder_name, O_RDONLY | O_DIRECTORY);
  if (!partial) return undo(system_error_text(errno));
  // The paths passed the relative-path rule, so they cannot leave the batch folder.
  for (const auto& dir : manifest.directories) {
    if (!platform::make_folders_beneath(batch.get(), dir, new_folder_mode)) return undo(system_error_text(errno));
  }
  const std::filesystem::path batch_path = batch_name;
  std::vector<pending_file> files;
  files.reserve(manifest.files.size());
  for (const auto& file : manifest.files) {
    auto entry = std::make_shared<transfer_entry>();
    auto id = uuid::v4();
    const std::string partial_name = id.hyphenated() + std::string(platform::partial_file_suffix);
    entry->sha256 = ascii_lower(file.sha256);
    entry->owner_token = token;
    entry->name = file.relative_path;
    entry->folder = base;
    entry->partial_path = batch_path / platform::partial_folder_name / partial_name;
    entry->destination_path = batch_path / file.relative_path;
    entry->size = file.size;
    auto created = options.create_partial_file(partial.get(), partial_name);
    if (!created) return undo(created.error_text());
    files.push_back(pending_file{id, std::move(entry)});
  }
  return files;
}

}  // namespace

result<batch_init_response> read_batch_init_response(std::string_view body) {
  return http::read_answer<batch_init_response>(body);
}

runtime::task<http::response> handle_batch_request(http::request& req, services& s) {
  // Anyone on the network can post here, and a body may hold 8 MiB: the session is judged from the header
  // before a byte of it is read, and a refused body is never read at all.
  auto session = require_desktop_session(req, s.sessions);
  if (!session) co_return session.take_error();
  auto token = std::move(*session);

  auto body = co_await http::read_json_with<transfer_manifest>(req, &read_manifest);
  if (!body) co_return body.take_error();
  auto manifest = std::move(*body);
  // The session may have been revoked while the body arrived.
  if (s.sessions.lookup(token) != connectivity::session_kind::desktop)
    co_return http::refuse(error_kind::invalid, desktop_session_required_text);

  auto total = validate_manifest(manifest);
  if (!total) co_return http::refuse(error_kind::invalid, total.error_text());
  // Validation, writing and hashing happen before the lock: a manifest may be several megabytes.
  auto name = batch_approval_name(manifest.files.size(), manifest.directories.size());
  auto digest = manifest_digest(manifest);

  approval_response answer;
  {
    auto held = s.approvals.lock();
    if (held.size() >= max_approvals) co_return http::refuse(error_kind::invalid, approvals_full_text);
    if (held.count_session_approvals(token) >= max_approvals_per_session)
      co_return http::refuse(error_kind::invalid, too_many_requests_text);
    auto id = uuid::v4();
    approval_entry entry;
    entry.owner_token = token;
    entry.name = std::move(name);
    entry.sha256 = std::move(digest);
    entry.size = *total;
    entry.manifest = std::move(manifest);  // file digests kept as the sender wrote them
    entry.created = held.now();
    entry.state = approval_state::pending;
    answer = held.response_of(id, entry);
    held.insert_approval(id, std::move(entry));
  }
  co_return write_approval_response(answer);
}

runtime::task<http::response> initialize_batch(http::request& req, services& s, batch_init_options options) {
  auto query = http::read_query<id_query>(req);
  if (!query) co_return query.take_error();
  auto approval_id = query->id;
  auto session = require_session(req, s.sessions);
  if (!session) co_return session.take_error();
  auto token = std::move(*session);
  if (s.sessions.lookup(token) != connectivity::session_kind::desktop)
    co_return http::refuse(error_kind::forbidden, desktop_session_required_text);

  transfer_manifest manifest;
  {
    auto held = s.approvals.lock();
    auto* entry = held.find(approval_id);
    if (!entry) co_return http::refuse(error_kind::forbidden, approval_not_found_text);
    if (entry->owner_token != token) co_return http::refuse(error_kind::forbidden, access_denied_text);
    if (entry->state != approval_state::accepted)
      co_return http::refuse(error_kind::forbidden, approval_required_text);
    if (!entry->manifest) co_return http::refuse(error_kind::forbidden, batch_approval_required_text);
    manifest = std::move(*entry->manifest);
    // Consumed from here on: no later failure gives it back.
    held.remove_approval(approval_id);
  }

  auto total = validate_manifest(manifest);
  if (!total) co_return http::refuse(error_kind::invalid, total.error_text());

  // Held across every folder and file operation, so two batches cannot both pass the capacity check.
  auto& transfers = s.transfers;
  auto guard = co_await transfers.mutex().lock();
  const std::size_t held_entries = transfers.size();
  const std::size_t wanted = manifest.files.size();
  const std::size_t needed = held_entries > SIZE_MAX - wanted ? SIZE_MAX : held_entries + wanted;
  if (needed > transfers.capacity()) co_return http::refuse(error_kind::unavailable, insufficient_capacity_text);
  auto base = platform::receive_base_folder(s.downloads_folder);
  if (!base) co_return http::refuse(error_kind::failed, base.error_text());

  const auto batch_id = uuid::v4();
  auto build = [base = *base, batch_id, &manifest, &token, &options] {
    return build_batch_tree(base, batch_id, manifest, token, options);
  };
  auto built = co_await runtime::blocking(std::move(build));
  if (!built) co_return built.take_error();
  auto& files = *built;

  batch_init_response answer;
  answer.batch_id = batch_id;
  answer.total_size = *total;
  answer.files.reserve(files.size());
  for (auto& f : files) {
    answer.files.push_back(remote_file{f.id, f.entry->name, f.entry->size});
    transfers.insert(f.id, std::move(f.entry));
  }
  log::line("[ZELK Batch] Initialized " + std::to_string(files.size()) + " files, " + std::to_string(*total) +
            " bytes");
  co_return http::json_response(json::write(answer));
}

runtime::task<http::response> handle_batch_init(http::request& req, services& s) {
  return initialize_batch(req, s, batch_init_options{});
}

}  // namespace zelk::transfer
