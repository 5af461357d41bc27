// Upload reception: the body goes to disk in large pieces off the worker threads and is hashed as it is
// written; only when the digest matches is the file placed under its final name, never replacing a file.
#include "transfer/upload_receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "http/readers.hpp"
#include "http/status.hpp"
#include "platform/beneath.hpp"
#include "platform/placement.hpp"
#include "platform/sha256.hpp"
#include "runtime/async_event.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/system_error.hpp"
#include "runtime/unique_fd.hpp"
#include "transfer/services.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitables for a mismatched delete once it inlines them
// into a large coroutine: a false positive of its inliner, not a fault here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::transfer {

namespace {




struct opened_partial {
  std::shared_ptr<platform::file_handle> file;
  unique_fd reader;  // the same file for reading, when it holds bytes already
  std::uint64_t length = 0;
};

// Opens the existing partial file for appending (it is never created here) and reads its length. It is
// reached beneath the receive folder without following links, and must be a plain file of its own: a link,
// a FIFO or a second name of some other file in its place is refused, so no byte goes anywhere else.
result<opened_partial> open_partial_for_append(const std::filesystem::path& base,
                                               const std::filesystem::path& partial) {
  auto folder = platform::open_folder(base, false);
  if (!folder) return fail(os_error_text(errno));
  auto open_regular = [&](int flags, struct stat& st) -> result<unique_fd> {
    auto fd = platform::open_beneath(folder.get(), partial.native(), flags | O_NONBLOCK);
    if (!fd) return fail(os_error_text(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(std::string(platform::staging_replaced_text));
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  };
  struct stat st {};
  auto appending = open_regular(O_WRONLY | O_APPEND, st);
  if (!appending) return appending.take_error();
  opened_partial out{std::make_shared<platform::file_handle>(std::move(*appending)), {},
                     static_cast<std::uint64_t>(st.st_size)};
  if (out.length > 0) {
    struct stat again {};
    auto reading = open_regular(O_RDONLY, again);
    if (!reading) return reading.take_error();
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
      return fail(std::string(platform::staging_replaced_text));
    }
    out.reader = std::move(*reading);
  }
  return out;
}

// How the body's reception ended, when the disk did not fail it.
enum class reception { ended, exceeded, interrupted, idle };

// Receives the body piece by piece into the appender; `written` counts the bytes of the file held,
// those collected but not yet written included. A write that failed is the error.
runtime::task<result<reception>> receive_body(http::request& req, platform::hashing_appender& out,
                                              std::uint64_t size, std::uint64_t& written,
                                              std::chrono::steady_clock::duration idle_limit) {
  for (;;) {
    auto piece = co_await req.read_some(out.free_space(), idle_limit);
    if (piece ? *piece > size - written : piece.error_kind() == error_kind::too_large) {
      // That piece is not kept; every earlier one stays in the partial file.
      auto drained = co_await out.drain();
      if (!drained) co_return drained.take_error();
      co_return reception::exceeded;
    }
    if (piece && *piece > 0) {
      out.commit(*piece);
      written += *piece;
      if (out.full()) {
        auto submitted = co_await out.submit();
        if (!submitted) co_return submitted.take_error();
      }
      continue;
    }
    // The end, or a body that broke off or went idle: what arrived stays for a resumed upload.
    auto flushed = co_await out.flush();
    if (!flushed) co_return flushed.take_error();
    if (piece) co_return reception::ended;
    if (piece.error_kind() == error_kind::timed_out) co_return reception::idle;
    co_return reception::interrupted;
  }
}

transfer_status status_of(const uuid& id, std::uint64_t offset, std::uint64_t size, bool completed) {
  transfer_status s;
  s.id = id;
  s.offset = offset;
  s.size = size;
  s.completed = completed;
  return s;
}

// Steps after the last byte: compare the digest taken while writing, place the file under its final name.
// The caller holds the entry's lock.
runtime::task<http::response> verify_and_place(const uuid& id, transfer_entry& entry, std::string digest,
                                               std::shared_ptr<platform::file_handle> file) {
  log::line("[ZELK Integrity] Verifying " + entry.name);
  if (digest != entry.sha256) {
    log::line("[ZELK Integrity] SHA-256 mismatch: " + entry.name);
    co_return http::refuse(error_kind::unprocessable, verification_failed_text);
  }
  log::line("[ZELK Integrity] SHA-256 verified: " + entry.name);

  // Never replaces a file already in place; the partial name is gone once this succeeds.
  auto place = [base = entry.folder, from = entry.partial_path, to = entry.destination_path, file] {
    auto folder = platform::open_folder(base, false);
    if (!folder) return result<void>(fail(system_error_text(errno)));
    return platform::place_no_replace_beneath(folder.get(), file->get(), from.native(), to.native());
  };
  auto placed = co_await runtime::blocking(std::move(place));
  if (!placed && placed.error_kind() == error_kind::conflict)
    co_return http::refuse(error_kind::conflict, destination_exists_text);
  if (!placed) co_return http::refuse(error_kind::failed, placed.error_text());

  entry.completed = true;
  co_return write_transfer_status(status_of(id, entry.size, entry.size, true));
}

}  // namespace

namespace {

runtime::task<http::response> receive_upload(http::request& req, services& s) {
  const upload_options options = s.upload;
  auto read = http::read_query<upload_query>(req);
  if (!read) co_return read.take_error();
  auto query = *read;
  auto session = require_session(req, s.sessions);
  if (!session) co_return session.take_error();
  auto token = std::move(*session);

  auto found = co_await find_transfer(s.transfers, query.id);
  if (!found) co_return found.take_error();
  auto entry = std::move(*found);

  // Held for the whole request, body and hashing included.
  auto guard = co_await entry->lock.lock();
  if (entry->owner_token != token) co_return http::refuse(error_kind::forbidden, access_denied_text);
  if (entry->cancelled) co_return http::refuse(error_kind::gone, transfer_cancelled_text);
  if (entry->completed) co_return write_transfer_status(status_of(query.id, entry->size, entry->size, true));

  auto open = [base = entry->folder, path = entry->partial_path] { return open_partial_for_append(base, path); };
  auto opened = co_await runtime::blocking(std::move(open));
  if (!opened) co_return http::refuse(error_kind::failed, opened.error_text());
  auto length = opened->length;
  if (length != query.offset || length > entry->size)
    co_return http::refuse(error_kind::conflict, std::string(current_offset_prefix) + std::to_string(length));
  log::line("[ZELK Resume] Receiving " + entry->name + " from byte " + std::to_string(length));

  std::uint64_t written = length;
  std::string digest;
  // Kept open past the appender: placement checks that the staging name still holds this very file.
  auto file = opened->file;
  {
    platform::hashing_appender out(std::move(opened->file), length);
    if (length > 0) out.hash_existing(std::move(opened->reader));
    auto got = co_await receive_body(req, out, entry->size, written, options.idle_limit);
    // A failed write is this side's failure, whatever the disk said of it.
    if (!got) co_return http::refuse(error_kind::failed, got.error_text());
    switch (*got) {
      case reception::ended:
        break;
      case reception::exceeded:
        co_return http::refuse(error_kind::too_large, declared_size_exceeded_text);
      case reception::interrupted:
        co_return http::refuse(error_kind::invalid, connection_interrupted_text);
      case reception::idle:
        log::line("[ZELK Resume] Idle timeout at " + std::to_string(written) + " bytes");
        co_return http::refuse(error_kind::timed_out, idle_timeout_text);
    }
    if (written == entry->size) {
      auto taken = out.digest();
      if (!taken) co_return http::refuse(error_kind::failed, taken.error_text());
      digest = std::move(*taken);
    }
  }  // every write has ended here

  if (written != entry->size) co_return write_transfer_status(status_of(query.id, written, entry->size, false));
  co_return co_await verify_and_place(query.id, *entry, std::move(digest), std::move(file));
}

}  // namespace

runtime::task<http::response> handle_resume_upload(http::request& req, services& s) {
  auto res = co_await receive_upload(req, s);
  // Every failed upload leaves a line with its reason (a full disk among them); the idle timeout has its own.
  if (http::is_refusal_status(res.status) && http::kind_of_status(res.status) != error_kind::timed_out)
    log::line("[ZELK Resume] Upload failed (" + std::to_string(res.status) + "): " + res.body);
  co_return res;
}

}  // namespace zelk::transfer
