// Peer file list and download clients. A download races three things: the request (head, then body pieces),
// the transfer's cancellation and an idle watch over the wait for the next piece; the cancellation is looked
// at first whenever the race ends, so it wins every tie.
#include "sharing/peer_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "http/client.hpp"
#include "http/status.hpp"
#include "json/form.hpp"
#include "json/streamed.hpp"
#include "platform/beneath.hpp"
#include "platform/hashing_appender.hpp"
#include "platform/placement.hpp"
#include "platform/platform.hpp"
#include "platform/sha256.hpp"
#include "runtime/ascii.hpp"
#include "runtime/async_event.hpp"
#include "runtime/hex.hpp"
#include "runtime/system_error.hpp"
#include "runtime/unique_fd.hpp"
#include "transfer/file_names.hpp"
#include "transfer/progress.hpp"
#include "transfer/wire.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitables for a mismatched delete once it inlines them
// into a large coroutine: a false positive of its inliner, not a fault here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::sharing {

namespace {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

constexpr std::string_view form_content_type = "application/x-www-form-urlencoded";
constexpr std::string_view staging_suffix = ".part";
constexpr mode_t staging_file_mode = 0644;
constexpr mode_t staging_folder_mode = 0777;

// The destination folder, made when missing and held open: staging and placement happen beneath it without
// following links. Fails with destination_exists_text when `name` is taken there (a dangling link included:
// placing there would fail anyway).
result<unique_fd> open_destination(const std::filesystem::path& folder, const std::string& name) {
  auto dir = platform::open_folder(folder, true);
  if (!dir) return fail(system_error_text(errno));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(std::string(destination_exists_text));
  if (errno != ENOENT) return fail(system_error_text(errno));
  return dir;
}

// Decimal digits only, no sign, no overflow.
std::optional<std::uint64_t> exact_length(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Visible ASCII and tab: anything else is no readable header value.
bool is_visible_header_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

result<std::string> expected_digest(const http::client_response& head) {
  auto value = head.header(digest_header);
  if (!value || !is_visible_header_text(*value)) return fail(std::string(missing_checksum_text));
  std::string digest = ascii_lower(*value);
  if (digest.size() != platform::sha256_hex_size || !is_lower_hex_text(digest)) {
    return fail(std::string(invalid_checksum_text));
  }
  return digest;
}

using platform::file_handle;

// One download's running state, shared by the request's head check and body sink, the idle watch and the
// download itself. Only `wait_deadline` is touched by two of them at once.
struct download_state {
  std::uint64_t listed_size = 0;
  unique_fd folder;   // the destination folder
  unique_fd staging;  // its staging folder, once the head was taken
  std::string staging_name;
  std::shared_ptr<file_handle> file;  // the staging file, kept open until it is placed
  transfer::progress_reporter* reporter = nullptr;
  clock::duration idle_limit{};

  std::uint64_t length = 0;  // announced by the answer
  std::string expected;      // lower-case hex from the answer
  bool staged = false;       // the staging file exists and is this download's to remove
  // Writes and hashes received pieces on the blocking pool while the next ones arrive.
  std::optional<platform::hashing_appender> out;
  std::uint64_t received = 0;
  std::optional<error> own_failure;  // a failure of this side, as opposed to the transport's
  // The instant by which the next piece must arrive, as clock ticks; 0 while no wait for the peer is
  // being measured (before the head, and while a piece is being stored).
  std::atomic<clock::rep> wait_deadline{0};

  void start_wait() { wait_deadline.store((clock::now() + idle_limit).time_since_epoch().count()); }
  void pause_wait() { wait_deadline.store(0); }

  ~download_state() {
    // Only reached with the file still staged when the download was abandoned mid-way.
    if (staged) ::unlinkat(staging.get(), staging_name.c_str(), 0);
  }
};

struct staged_file {
  unique_fd folder;
  std::shared_ptr<file_handle> file;
};

result<staged_file> create_staging_file(int folder, const std::string& name) {
  staged_file out;
  out.folder = platform::make_folders_beneath(folder, platform::partial_folder_name, staging_folder_mode);
  if (!out.folder) return fail(system_error_text(errno));
  int fd = ::openat(out.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    staging_file_mode);
  if (fd < 0) return fail(system_error_text(errno));
  out.file = std::make_shared<file_handle>(fd);
  return out;
}

runtime::task<result<void>> check_head(std::shared_ptr<download_state> st, const http::client_response& head) {
  if (!http::is_ok_status(head.status)) {
    co_return fail(std::string(download_failed_prefix) + http::status_text(head.status));
  }
  auto length_text = head.header("content-length");
  auto length = length_text ? exact_length(*length_text) : std::nullopt;
  if (!length) co_return fail(std::string(missing_length_text));
  if (*length > transfer::max_file_size || *length != st->listed_size)
    co_return fail(std::string(unexpected_size_text));
  auto digest = expected_digest(head);
  if (!digest) co_return digest.take_error();
  st->length = *length;
  st->expected = std::move(*digest);

  auto create = [folder = st->folder.get(), name = st->staging_name] { return create_staging_file(folder, name); };
  auto staged = co_await runtime::blocking(std::move(create));
  if (!staged) co_return staged.take_error();
  st->staging = std::move(staged->folder);
  st->staged = true;
  st->file = std::move(staged->file);
  st->out.emplace(st->file, 0);
  if (st->reporter) st->reporter->set_stage("downloading");
  st->start_wait();
  co_return result<void>{};
}

runtime::task<result<void>> take_piece(std::shared_ptr<download_state> st, std::span<const char> piece) {
  st->pause_wait();
  if (piece.size() > st->length - st->received) {
    st->own_failure = fail(std::string(size_exceeded_text));
    co_return fail(std::string(size_exceeded_text));
  }
  st->received += piece.size();
  auto appended = co_await st->out->append(piece);
  if (!appended) {
    st->own_failure = appended.take_error();
    co_return fail(st->own_failure->text);
  }
  if (st->reporter) st->reporter->report(st->received, false);
  st->start_wait();
  co_return result<void>{};
}

enum class race_end { cancelled, idle, answered };

runtime::task<race_end> wait_cancelled(runtime::cancel_token cancel) {
  co_await cancel.cancelled();
  co_return race_end::cancelled;
}

// Ends once a measured wait for the peer outlasts the idle limit; sleeps through unmeasured stretches.
runtime::task<race_end> watch_idle(std::shared_ptr<download_state> st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto rep = st->wait_deadline.load();
    if (rep == 0) {
      timer.expires_after(st->idle_limit);
    } else {
      clock::time_point deadline{clock::duration(rep)};
      if (clock::now() >= deadline) co_return race_end::idle;
      timer.expires_at(deadline);
    }
    co_await timer.async_wait(asio::use_awaitable);
  }
}

runtime::task<race_end> run_request(std::shared_ptr<http::client> client, http::client_request req,
                                    std::shared_ptr<download_state> st,
                                    std::shared_ptr<std::optional<result<http::client_response>>> answer) {
  http::head_check check = [st](const http::client_response& head) { return check_head(st, head); };
  http::body_sink sink = [st](std::span<const char> piece) { return take_piece(st, piece); };
  answer->emplace(co_await client->send_streamed(std::move(req), std::move(check), std::move(sink)));
  co_return race_end::answered;
}

runtime::task<void> remove_staging(std::shared_ptr<download_state> st) {
  if (!st->staged) co_return;
  st->out.reset();
  st->file.reset();  // closes the descriptor once no write holds it
  auto remove = [folder = st->staging.get(), name = st->staging_name] { ::unlinkat(folder, name.c_str(), 0); };
  co_await runtime::blocking(std::move(remove));
  st->staged = false;
}

result<std::string> refused(std::string_view text) { return fail(std::string(text)); }

}  // namespace

runtime::task<result<std::vector<shared_file_info>>> fetch_peer_files(connectivity::peer_storage& peers,
                                                                   std::string peer_id) {
  auto peer = peers.get(peer_id);
  if (!peer) co_return peer.take_error();
  http::client_request req;
  req.method = "POST";
  req.url = peer->base_url + std::string(files_path);
  req.content_type = std::string(form_content_type);
  json::form_fields fields{{"pairing", peer->token}};
  req.body = json::write_form(fields);
  req.timeout = peer_files_timeout;
  req.body_limit = peer_files_body_limit;
  std::string url = req.url;
  auto res = co_await peer->http_client->send(std::move(req));
  if (!res) co_return res.take_error();
  auto checked = http::error_for_status(std::move(*res), url);
  if (!checked) co_return checked.take_error();
  auto parsed = json::read_streamed<std::vector<shared_file_info>>(checked->body);
  if (!parsed) co_return fail(parsed.error_text());
  co_return std::move(parsed).value();
}

runtime::task<result<std::string>> get_peer_files(connectivity::peer_storage& peers, std::string peer_id) {
  auto files = co_await fetch_peer_files(peers, std::move(peer_id));
  if (!files) co_return files.take_error();
  co_return json::write(*files);
}

runtime::task<result<download_result>> download_file(connectivity::peer_connection peer, shared_file_info remote,
                                                    std::filesystem::path folder, transfer::progress_reporter* reporter,
                                                    runtime::cancel_token cancel, download_options options) {
  if (cancel.is_cancelled()) co_return fail(std::string(transfer_cancelled_text));
  if (!transfer::is_valid_file_name(remote.name)) co_return fail(std::string(unsafe_remote_name_text));
  if (remote.size > transfer::max_file_size) co_return fail(std::string(transfer::file_too_large_text));

  const auto destination = folder / remote.name;
  auto open = [folder, name = remote.name] { return open_destination(folder, name); };
  auto opened = co_await runtime::blocking(std::move(open));
  if (!opened) co_return opened.take_error();

  if (reporter) reporter->set_stage("preparing");

  auto st = std::make_shared<download_state>();
  st->listed_size = remote.size;
  st->folder = std::move(*opened);
  st->staging_name = uuid::v4().hyphenated() + std::string(staging_suffix);
  st->reporter = reporter;
  st->idle_limit = options.idle_limit;

  http::client_request req;
  req.method = "POST";
  req.url = peer.base_url + std::string(download_path);
  req.headers.emplace_back(std::string(integrity_header), std::string(integrity_sha256));
  req.content_type = std::string(form_content_type);
  json::form_fields fields{{"pairing", peer.token}, {"id", remote.id}};
  req.body = json::write_form(fields);
  // No overall time-out: a large file takes as long as it takes while pieces keep coming.

  auto answer = std::make_shared<std::optional<result<http::client_response>>>();
  race_end ended;
  {
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (wait_cancelled(cancel) || watch_idle(st) ||
                           run_request(peer.http_client, std::move(req), st, answer));
    ended = std::visit([](race_end e) { return e; }, raced);
  }

  std::optional<error> failure;
  if (cancel.is_cancelled()) {
    failure = fail(std::string(transfer_cancelled_text));
  } else if (ended == race_end::idle) {
    failure = fail(std::string(download_idle_text));
  } else if (!answer->has_value() || !answer->value()) {
    if (st->own_failure || !st->staged) {
      // A refusal of the head (status, length, digest, staging) or of a piece: its own text.
      failure = answer->has_value() ? answer->value().take_error() : fail(std::string(incomplete_download_text));
    } else {
      // The head was taken and the body broke off before its announced end.
      failure = fail(std::string(incomplete_download_text));
    }
  }
  if (!failure) {
    auto drained = co_await st->out->drain();
    if (!drained) failure = drained.take_error();
  }
  if (!failure && cancel.is_cancelled()) failure = fail(std::string(transfer_cancelled_text));
  if (!failure && st->received != st->length) failure = fail(std::string(incomplete_download_text));
  std::string digest;
  if (!failure) {
    if (reporter) {
      reporter->report(st->received, true);
      reporter->set_stage("verifying");
    }
    auto taken = st->out->digest();
    if (!taken) failure = taken.take_error();
    else digest = std::move(*taken);
  }
  if (!failure) {
    if (digest != st->expected) failure = fail(std::string(verification_failed_text));
  }
  if (!failure) {
    if (reporter) reporter->set_stage("saving");
    auto sync = [file = st->file]() -> result<void> {
      const int fd = file->get();
      if (::fsync(fd) != 0) return fail(system_error_text(errno));
      return {};
    };
    auto synced = co_await runtime::blocking(std::move(sync));
    if (!synced) failure = synced.take_error();
  }
  if (!failure && cancel.is_cancelled()) failure = fail(std::string(transfer_cancelled_text));
  if (failure) {
    co_await remove_staging(st);
    co_return std::move(*failure);
  }
  st->out.reset();  // every write has ended

  // Only the very file written and checked is placed, never whatever else took the staging name meanwhile.
  auto place = [st, name = remote.name] {
    return platform::place_no_replace(
        platform::placement_request{st->file->get(), st->staging.get(), st->staging_name, st->folder.get(), name});
  };
  auto placed = co_await runtime::blocking(std::move(place));
  if (!placed) {
    co_await remove_staging(st);
    if (placed.error_kind() == error_kind::conflict) co_return fail(std::string(destination_exists_text));
    co_return fail(placed.error_text());
  }
  st->staged = false;
  st->file.reset();
  if (reporter) reporter->set_stage("completed");
  co_return download_result{remote.name, platform::lossy_utf8(destination.string()), st->length, std::move(digest),
                            true};
}

runtime::task<result<std::string>> download_peer_file(download_services services, std::string peer_id,
                                                      std::string file_id, uuid transfer_id) {
  auto registered = services.transfers->register_transfer(transfer_id);
  if (!registered) co_return registered.take_error();
  // Released when this call ends, however it ends; the answer is written before that.
  active_transfer_guard guard = std::move(*registered);

  auto peer = services.peers->get(peer_id);
  if (!peer) co_return peer.take_error();
  auto files = co_await fetch_peer_files(*services.peers, peer_id);
  if (!files) co_return files.take_error();
  auto entry = std::find_if(files->begin(), files->end(), [&](const shared_file_info& f) { return f.id == file_id; });
  if (entry == files->end()) co_return refused(remote_file_gone_text);
  shared_file_info remote = *entry;
  auto folder = services.destination_folder();
  if (!folder) co_return folder.take_error();

  transfer::progress_reporter reporter(*services.events, transfer::download_progress_event, remote.size);
  auto token = guard.token();
  auto downloaded = co_await download_file(std::move(*peer), std::move(remote), std::move(*folder), &reporter,
                                           std::move(token), services.options);
  if (!downloaded) co_return downloaded.take_error();
  co_return json::write(*downloaded);
}

}  // namespace zelk::sharing
