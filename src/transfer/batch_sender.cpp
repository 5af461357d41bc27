// Batch sender. Files are hashed one at a time in the scan's order; then up to a few files are uploaded at
// once, each one request from offset 0 with a declared length, started in the scan's order; between hashing
// and upload only type and length are checked. Events come out as a one-at-a-time upload would give them.
#include "transfer/batch_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "http/client.hpp"
#include "http/status.hpp"
#include "json/record.hpp"
#include "runtime/async_event.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/system_error.hpp"
#include "runtime/unique_fd.hpp"
#include "transfer/approvals.hpp"
#include "transfer/batch_manifest.hpp"
#include "transfer/batch_routes.hpp"
#include "transfer/batch_scan.hpp"
#include "transfer/progress.hpp"
#include "transfer/resume.hpp"
#include "transfer/sender.hpp"
#include "transfer/wire.hpp"
#include "transfer/services.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitables for a mismatched delete once it inlines them
// into a large coroutine: a false positive of its inliner, not a fault here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::transfer {

static_assert(batch_uploads_in_flight <= http::client_pool_per_destination,
              "every upload in flight finds its connection kept for the next file");

namespace {

constexpr std::size_t hash_group_files = 64;
constexpr std::uint64_t hash_group_bytes = 1024 * 1024;

// Opens a scanned file again. O_NOFOLLOW: an entry that became a link since the scan is not followed;
// O_NONBLOCK: one that became a FIFO cannot stall the open. Either way it is no longer what was scanned.
// With `size`, the length must also still be the scanned one.
result<int> open_scanned_file(const std::string& path, std::optional<std::uint64_t> size) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return fail(std::string(source_changed_text));
    return fail(system_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(st.st_mode) || (size && static_cast<std::uint64_t>(st.st_size) != *size)) {
    return fail(std::string(source_changed_text));
  }
  return fd.release();
}

runtime::task<result<int>> open_scanned(const std::string& path, std::optional<std::uint64_t> size) {
  auto open = [path, size] { return open_scanned_file(path, size); };
  co_return co_await runtime::blocking(std::move(open));
}

// Where one batch's events go and the totals every one of them carries.
struct batch_totals {
  const runtime::event_hub* events = nullptr;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

void emit(const batch_totals& t, std::string_view stage, std::string_view filename, std::uint64_t completed,
          std::uint64_t transferred) {
  emit_batch_progress(*t.events, stage, filename, completed, t.files, transferred, t.bytes);
}

// The uploads of one batch, shared by the tasks that send its files. A file's events are emitted at once
// while every file before it is verified, and held until then otherwise, so the page sees the files
// complete in the scan's order whatever order the receiver answers in.
struct upload_run {
  struct held_event {
    std::uint64_t completed = 0;
    std::uint64_t transferred = 0;
  };
  struct item {
    scanned_file file;
    remote_file remote;
    std::uint64_t done = 0;  // bytes of the files before it
    std::vector<held_event> held;
    std::optional<result<void>> outcome;
  };

  connectivity::peer_connection peer;
  batch_totals totals;
  std::vector<item> items;

  std::mutex lock;  // over everything below; never held across a wait
  std::size_t reported = 0;  // files whose verification has been emitted, a prefix of the scan's order
  std::size_t in_flight = 0;
  std::uint64_t bytes_in_flight = 0;
  bool failed = false;
  std::shared_ptr<runtime::async_event> slot_freed;  // set when an upload ends; one per wait

  // ("uploading", the file, completed, transferred), emitted now or once the files before it are verified.
  void report(std::size_t index, std::uint64_t completed, std::uint64_t transferred) {
    std::lock_guard g(lock);
    if (index == reported) {
      emit(totals, "uploading", items[index].file.relative_path, completed, transferred);
    } else {
      items[index].held.push_back(held_event{completed, transferred});
    }
  }

  void finished(std::size_t index, result<void> outcome) {
    std::shared_ptr<runtime::async_event> wake;
    {
      std::lock_guard g(lock);
      if (!outcome) failed = true;
      items[index].outcome = std::move(outcome);
      --in_flight;
      bytes_in_flight -= items[index].file.size;
      // A failed file stops the reporting there: what it and the files after it did is never shown.
      while (reported < items.size() && items[reported].outcome && *items[reported].outcome) {
        const auto& done_item = items[reported];
        emit(totals, "uploading", done_item.file.relative_path, reported + 1, done_item.done + done_item.file.size);
        ++reported;
        if (reported == items.size()) break;
        for (const auto& e : items[reported].held)
          emit(totals, "uploading", items[reported].file.relative_path, e.completed, e.transferred);
        items[reported].held.clear();
      }
      wake = std::move(slot_freed);
    }
    if (wake) wake->set();
  }
};

// Hashes files [first, last) of the scan one after another on the calling thread, each announced before it
// is read; the first failure ends it. Opening as before each upload, except that the size is not compared:
// hashing tells a changed length apart as "Source file changed" or "Source file size changed".
result<void> hash_group(const batch_scan& scan, const batch_totals& totals, std::size_t first, std::size_t last,
                        std::vector<std::string>& digests) {
  for (std::size_t i = first; i < last; ++i) {
    const auto& file = scan.files[i];
    emit(totals, "hashing", file.relative_path, i, 0);
    auto opened = open_scanned_file(file.path, std::nullopt);
    if (!opened) return opened.take_error();
    unique_fd closer{*opened};
    auto digest = hash_source_file_now(*opened, file.size, nullptr);
    if (!digest) return digest.take_error();
    digests.push_back(std::move(*digest));
  }
  return {};
}

// Where the group of files hashed in one job of the blocking pool ends: small files go several to a job,
// since a job for each would cost more in hand-overs between threads than hashing a few KiB; a file of
// more than the group's bytes is a group of its own.
std::size_t hash_group_end(const batch_scan& scan, std::size_t first) {
  std::size_t last = first + 1;
  std::uint64_t bytes = scan.files[first].size;
  while (last < scan.files.size() && last - first < hash_group_files &&
         bytes + scan.files[last].size <= hash_group_bytes) {
    bytes += scan.files[last].size;
    ++last;
  }
  return last;
}

// One file's upload body: pieces of at most 256 KiB, an event at most every 250 ms and at the last byte.
struct batch_body_stream {
  std::string url;  // a failing body is reported as the request's failure
  std::shared_ptr<upload_run> run;
  std::size_t index = 0;  // in the scan's order: the files already verified when its turn comes
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  std::uint64_t done = 0;  // bytes of the files before it
  std::chrono::steady_clock::time_point last_event;
};

runtime::task<result<std::size_t>> next_batch_piece(std::shared_ptr<batch_body_stream> st, std::span<char> buffer) {
  std::size_t want = std::min<std::uint64_t>({buffer.size(), upload_piece_size, st->size - st->sent});
  if (want == 0) co_return std::size_t{0};
  auto read_piece = [fd = st->fd, data = buffer.data(), want, at = st->sent] { return read_at(fd, data, want, at); };
  auto got = co_await runtime::blocking(std::move(read_piece));
  // A read error or a file that ends early fails the request as the client reports any transport failure.
  if (!got || *got == 0) co_return fail(http::sending_error_text(st->url));
  st->sent += *got;
  auto now = std::chrono::steady_clock::now();
  if (now - st->last_event >= progress_throttle || st->sent == st->size) {
    st->run->report(st->index, st->index, st->done + st->sent);
    st->last_event = std::chrono::steady_clock::now();
  }
  co_return *got;
}

http::client_request peer_request(const connectivity::peer_connection& peer, std::string method, std::string path) {
  http::client_request req;
  req.method = std::move(method);
  req.url = peer.base_url + path;
  req.headers.emplace_back(std::string(session_header), peer.token);
  return req;
}

// The receiver's list checked against the scan; answers it keyed by relative path.
result<std::unordered_map<std::string, remote_file>> check_remote_batch(const batch_init_response& answer,
                                                                        const batch_scan& scan) {
  if (answer.total_size != scan.total_size || answer.files.size() != scan.files.size())
    return fail(std::string(invalid_remote_batch_text));
  std::unordered_set<uuid> ids;
  std::unordered_map<std::string, remote_file> by_path;
  for (const auto& f : answer.files) {
    if (!ids.insert(f.id).second) return fail(std::string(duplicate_transfer_id_text));
    if (!by_path.emplace(f.relative_path, f).second) return fail(std::string(duplicate_remote_file_text));
  }
  for (const auto& f : scan.files) {
    auto it = by_path.find(f.relative_path);
    if (it == by_path.end()) return fail(std::string(remote_file_missing_text));
    if (it->second.size != f.size) return fail(std::string(remote_size_mismatch_text));
  }
  return by_path;
}

// Uploads one scanned file to its transfer and checks the receiver's verdict.
runtime::task<result<void>> upload_batch_file(std::shared_ptr<upload_run> run, std::size_t index) {
  const auto& item = run->items[index];
  const auto& file = item.file;
  auto opened = co_await open_scanned(file.path, file.size);
  if (!opened) co_return opened.take_error();
  unique_fd closer{*opened};

  const upload_query query{item.remote.id, 0};
  auto req = peer_request(run->peer, "POST", std::string(resume_upload_path) + "?" + write_upload_query(query));
  auto st = std::make_shared<batch_body_stream>();
  st->url = req.url;
  st->run = run;
  st->index = index;
  st->fd = *opened;
  st->size = file.size;
  st->done = item.done;
  st->last_event = std::chrono::steady_clock::now();
  run->report(index, index, item.done);

  req.content_type = "application/octet-stream";
  req.stream = [st](std::span<char> buffer) { return next_batch_piece(st, buffer); };
  req.stream_length = file.size;  // a declared length: the body is never sent in chunks
  auto uploaded = co_await run->peer.http_client->send(std::move(req));
  if (!uploaded) co_return uploaded.take_error();
  if (!http::is_success_status(uploaded->status))
    co_return fail("Failed: " + file.relative_path + " (" + http::status_text(uploaded->status) + ")");
  auto status = read_transfer_status(uploaded->body);
  if (!status) co_return status.take_error();
  if (!(status->id == item.remote.id) || status->offset != file.size || status->size != file.size ||
      !status->completed)
    co_return fail("Verification failed: " + file.relative_path);
  co_return result<void>{};
}

runtime::task<void> upload_in_turn(std::shared_ptr<upload_run> run, std::size_t index) {
  auto outcome = co_await upload_batch_file(run, index);
  run->finished(index, std::move(outcome));
}

// Whether the next file may start beside those in flight: a few small files at once, each file of more
// than the budget alone (it fills the link by itself, and each upload holds its buffers on both sides).
bool may_start(const upload_run& run, std::uint64_t size) {
  if (run.in_flight == 0) return true;
  return run.in_flight < batch_uploads_in_flight && run.bytes_in_flight + size <= batch_bytes_in_flight;
}

// Uploads every file, several at once, started in the scan's order. After a failure no file starts; those in
// flight are awaited, and the error is that of the first failed file in the scan's order.
runtime::task<result<void>> upload_all(std::shared_ptr<upload_run> run) {
  for (std::size_t i = 0; i < run->items.size(); ++i) {
    for (;;) {
      std::shared_ptr<runtime::async_event> freed;
      {
        std::lock_guard g(run->lock);
        if (run->failed) break;
        if (may_start(*run, run->items[i].file.size)) {
          ++run->in_flight;
          run->bytes_in_flight += run->items[i].file.size;
          break;
        }
        freed = run->slot_freed = std::make_shared<runtime::async_event>();
      }
      co_await freed->wait();
    }
    {
      std::lock_guard g(run->lock);
      if (run->failed) break;
    }
    runtime::spawn_detached(upload_in_turn(run, i));
  }
  for (;;) {
    std::shared_ptr<runtime::async_event> freed;
    {
      std::lock_guard g(run->lock);
      if (run->in_flight == 0) break;
      freed = run->slot_freed = std::make_shared<runtime::async_event>();
    }
    co_await freed->wait();
  }
  std::lock_guard g(run->lock);
  for (auto& item : run->items) {
    if (item.outcome && !*item.outcome) co_return std::move(*item.outcome);
  }
  co_return result<void>{};
}

// This sender never resumes: what the receiver holds of the failed files and of those not sent would only
// take its disk space (a partial file each) until its next start. Verified files stay, those that ended
// beside the failed one included. A peer that cannot be reached at all ends the attempt, so a vanished
// receiver does not cost one timeout per file.
runtime::task<void> cancel_unfinished(std::shared_ptr<upload_run> run) {
  std::vector<uuid> unfinished;
  {
    std::lock_guard g(run->lock);
    bool after_failure = false;
    for (const auto& item : run->items) {
      after_failure = after_failure || (item.outcome && !*item.outcome);
      if (after_failure && !(item.outcome && *item.outcome)) unfinished.push_back(item.remote.id);
    }
  }
  for (const auto& id : unfinished) {
    const bool reached = co_await cancel_upload(run->peer, id);
    if (!reached) co_return;
  }
}

}  // namespace

std::string write_send_batch_result(const send_batch_result& r) { return json::write(r); }

runtime::task<result<send_batch_result>> send_batch(services& s, connectivity::peer_connection peer,
                                                    std::vector<std::string> paths) {
  auto scan_paths = [paths = std::move(paths)] { return scan_batch(paths); };
  auto scanned = co_await runtime::blocking(std::move(scan_paths));
  if (!scanned) co_return scanned.take_error();
  const batch_scan& scan = *scanned;
  if (scan.file_count > max_batch_files) co_return fail(std::string(too_many_batch_files_text));
  const batch_totals totals{&s.events, scan.file_count, scan.total_size};

  transfer_manifest manifest;
  manifest.directories = scan.directories;
  manifest.files.reserve(scan.files.size());
  std::vector<std::string> digests;
  digests.reserve(scan.files.size());
  for (std::size_t first = 0; first < scan.files.size();) {
    const std::size_t last = hash_group_end(scan, first);
    auto hash = [&scan, totals, first, last, &digests] { return hash_group(scan, totals, first, last, digests); };
    auto hashed = co_await runtime::blocking(std::move(hash));
    if (!hashed) co_return hashed.take_error();
    first = last;
  }
  for (std::size_t i = 0; i < scan.files.size(); ++i) {
    manifest_file entry;
    entry.relative_path = scan.files[i].relative_path;
    entry.size = scan.files[i].size;
    entry.sha256 = std::move(digests[i]);
    manifest.files.push_back(std::move(entry));
  }
  auto checked = validate_manifest(manifest);
  if (!checked) co_return checked.take_error();

  emit(totals, "approval", "", 0, 0);
  auto offer = peer_request(peer, "POST", std::string(batch_request_path));
  offer.content_type = "application/json";
  offer.body = write_manifest(manifest);
  offer.timeout = batch_request_timeout;
  auto offered = co_await send_checked(peer, std::move(offer));
  if (!offered) co_return offered.take_error();
  auto answer = read_approval_response(offered->body);
  if (!answer) co_return answer.take_error();
  auto approval_id = co_await wait_for_approval(peer, *answer);
  if (!approval_id) co_return approval_id.take_error();

  emit(totals, "initializing", "", 0, 0);
  auto init = peer_request(peer, "POST", std::string(batch_init_path) + "?id=" + approval_id->hyphenated());
  init.timeout = batch_init_timeout;
  auto inited = co_await send_checked(peer, std::move(init));
  if (!inited) co_return inited.take_error();
  auto remote = read_batch_init_response(inited->body);
  if (!remote) co_return remote.take_error();
  auto by_path = check_remote_batch(*remote, scan);
  if (!by_path) co_return by_path.take_error();

  auto run = std::make_shared<upload_run>();
  run->peer = peer;
  run->totals = totals;
  run->items.reserve(scan.files.size());
  std::uint64_t done = 0;
  for (const auto& file : scan.files) {
    auto it = by_path->find(file.relative_path);
    if (it == by_path->end()) co_return fail(std::string(remote_file_missing_text));
    upload_run::item item;
    item.file = file;
    item.remote = it->second;
    item.done = done;
    run->items.push_back(std::move(item));
    done += file.size;
  }
  auto uploaded = co_await upload_all(run);
  if (!uploaded) {
    co_await cancel_unfinished(run);
    co_return uploaded.take_error();
  }
  emit(totals, "completed", "", scan.file_count, scan.total_size);

  send_batch_result r;
  r.batch_id = remote->batch_id.hyphenated();
  r.file_count = scan.file_count;
  r.folder_count = scan.folder_count;
  r.total_size = scan.total_size;
  r.verified = true;
  co_return r;
}

runtime::task<result<send_batch_result>> send_peer_batch(services& s, std::string id, std::vector<std::string> paths) {
  auto peer = s.peers.get(id);
  if (!peer) co_return peer.take_error();
  co_return co_await send_batch(s, std::move(*peer), std::move(paths));
}

}  // namespace zelk::transfer
