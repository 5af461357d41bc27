// One-file sender: every request goes through the peer's pinned client and carries its session token.
#include "transfer/sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "http/answers.hpp"
#include "http/status.hpp"
#include "json/form.hpp"
#include "json/record.hpp"
#include "json/utf8.hpp"
#include "platform/file_hash.hpp"
#include "platform/sha256.hpp"
#include "runtime/async_event.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/system_error.hpp"
#include "runtime/unique_fd.hpp"
#include "transfer/file_names.hpp"
#include "transfer/progress.hpp"
#include "transfer/resume.hpp"
#include "transfer/services.hpp"
#include "transfer/wire.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitables for a mismatched delete once it inlines them
// into a large coroutine: a false positive of its inliner, not a fault here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::transfer {

namespace {

using namespace std::chrono_literals;

using connectivity::session_header;


struct file_stat {
  std::uint64_t size;
  std::int64_t mtime_sec;
  std::int64_t mtime_nsec;
  bool regular;
};

result<file_stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_error_text(errno));
  return file_stat{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, S_ISREG(st.st_mode)};
}



// One piece of the file read on the blocking pool while the previous one is being sent.
struct read_ahead {
  std::vector<char> data;
  result<std::size_t> got = std::size_t{0};
  runtime::async_event done;
};

// The upload body: pieces read ahead at increasing offsets from `start`, reporting progress as they go.
struct upload_body_state {
  std::string url;  // a failing body is reported as the request's failure
  int fd;
  std::uint64_t start;  // the file offset of the body's first byte
  std::uint64_t limit;  // the body's length
  std::uint64_t size;   // the file's
  std::mutex* reporter_mutex;
  progress_reporter* reporter;
  std::uint64_t sent = 0;
  std::uint64_t read_to = 0;  // body bytes read or being read
  std::shared_ptr<read_ahead> ahead;  // being read
  std::shared_ptr<read_ahead> ready;  // read, handed out from ready_at on
  std::size_t ready_at = 0;
  std::vector<char> spare;
};

void start_read_ahead(upload_body_state& st) {
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(upload_piece_size, st.limit - st.read_to));
  if (want == 0) return;
  auto piece = std::make_shared<read_ahead>();
  piece->data = st.spare.empty() ? std::vector<char>(upload_piece_size) : std::move(st.spare);
  const std::uint64_t at = st.start + st.read_to;
  st.read_to += want;
  boost::asio::post(runtime::blocking_pool(), [fd = st.fd, piece, want, at] {
    piece->got = read_at(fd, piece->data.data(), want, at);
    piece->done.set();
  });
  st.ahead = std::move(piece);
}

runtime::task<result<std::size_t>> next_upload_piece(std::shared_ptr<upload_body_state> st, std::span<char> buffer) {
  if (st->sent == st->limit || buffer.empty()) co_return std::size_t{0};
  if (!st->ready) {
    if (!st->ahead) start_read_ahead(*st);
    auto piece = std::move(st->ahead);
    co_await piece->done.wait();
    // A read error or a file that ends early fails the request as the client reports any transport failure.
    if (!piece->got || *piece->got == 0) co_return fail(http::sending_error_text(st->url));
    st->ready = std::move(piece);
    st->ready_at = 0;
    // A short read moves the next piece's start back to where this one ended.
    st->read_to = st->sent + *st->ready->got;
    start_read_ahead(*st);
  }
  std::size_t n = std::min(buffer.size(), *st->ready->got - st->ready_at);
  std::copy_n(st->ready->data.data() + st->ready_at, n, buffer.data());
  st->ready_at += n;
  st->sent += n;
  if (st->ready_at == *st->ready->got) {
    st->spare = std::move(st->ready->data);
    st->ready.reset();
  }
  {
    std::lock_guard g(*st->reporter_mutex);
    const std::uint64_t done = st->start + st->sent;
    bool last = done == st->size;
    st->reporter->report(done, last);
    if (last) {
      st->reporter->set_stage("awaiting_confirmation");
      st->reporter->report(done, true);
    }
  }
  co_return n;
}

}  // namespace

runtime::task<result<http::client_response>> send_checked(const connectivity::peer_connection& peer,
                                                          http::client_request req) {
  std::string url = req.url;
  auto res = co_await peer.http_client->send(std::move(req));
  if (!res) co_return res.take_error();
  co_return http::error_for_status(std::move(*res), url);
}

std::optional<std::string> last_path_component(std::string_view path) {
  // Empty and "." components do not count, as in "dir/" or "dir/."; ".." leaves no name to send.
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

result<approval_answer> read_approval_response(const std::string& body) {
  return http::read_answer<approval_answer>(body);
}

runtime::task<result<uuid>> wait_for_approval(connectivity::peer_connection peer, approval_answer offer) {
  if (offer.state != approval_pending_text) co_return fail("Invalid initial approval state");
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(std::min(offer.expires_in, approval_wait_limit_seconds));
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("Transfer request expired");
    http::client_request req;
    req.method = "GET";
    req.url = peer.base_url + std::string(transfer_status_path) + "?id=" + offer.id.hyphenated();
    req.headers.emplace_back(session_header, peer.token);
    req.timeout = approval_poll_timeout;
    auto res = co_await send_checked(peer, std::move(req));
    if (!res) co_return res.take_error();
    auto answer = read_approval_response(res->body);
    if (!answer) co_return answer.take_error();
    if (!(answer->id == offer.id)) co_return fail("Approval ID mismatch");
    if (answer->state == approval_accepted_text) co_return offer.id;
    if (answer->state == approval_declined_text) co_return fail("Receiver declined the transfer");
    if (answer->state != approval_pending_text) co_return fail("Unknown approval state");
    co_await runtime::sleep_for(approval_poll_interval);
  }
}

result<std::string> hash_source_file_now(int fd, std::uint64_t expected_size, progress_reporter* reporter) {
  platform::sha256 digest;
  platform::file_hash_options options;
  options.read_size = hash_read_size;
  if (reporter) options.progress = [reporter](std::uint64_t hashed) { reporter->report(hashed, false); };
  auto read = platform::hash_file_prefix(fd, expected_size, digest, options);
  if (!read) return read.take_error();
  if (read->what == platform::file_hash_read::longer) return fail("Source file changed");
  if (read->what == platform::file_hash_read::shorter) return fail("Source file size changed");
  if (reporter) reporter->report(read->bytes, true);
  return digest.final_hex();
}

runtime::task<result<std::string>> hash_source_file(int fd, std::uint64_t expected_size, progress_reporter* reporter) {
  // One job on the blocking pool for the whole file: small reads stay in the cache between read and hash.
  auto hash = [fd, expected_size, reporter] { return hash_source_file_now(fd, expected_size, reporter); };
  co_return co_await runtime::blocking(std::move(hash));
}

std::string write_send_file_result(const send_file_result& r) { return json::write(r); }

namespace {

// The offer and the wait for the receiving user's answer; answers the accepted approval's id.
runtime::task<result<uuid>> offer_file(const connectivity::peer_connection& peer, std::string name, std::string digest,
                                       std::uint64_t size) {
  file_offer offer{std::move(name), size, std::move(digest)};
  http::client_request offer_req;
  offer_req.method = "POST";
  offer_req.url = peer.base_url + std::string(transfer_request_path);
  offer_req.headers.emplace_back(session_header, peer.token);
  offer_req.content_type = "application/json";
  offer_req.body = write_file_offer(offer);
  offer_req.timeout = offer_timeout;
  auto offered = co_await send_checked(peer, std::move(offer_req));
  if (!offered) co_return offered.take_error();
  auto answer = read_approval_response(offered->body);
  if (!answer) co_return answer.take_error();
  co_return co_await wait_for_approval(peer, *answer);
}

// Opens the transfer on the receiver, which must hold nothing of it yet.
runtime::task<result<transfer_status>> init_upload(const connectivity::peer_connection& peer, std::string name,
                                                  std::string digest, std::uint64_t size, uuid approval_id) {
  http::client_request init_req;
  init_req.method = "POST";
  init_req.url = peer.base_url + std::string(resume_init_path);
  init_req.headers.emplace_back(session_header, peer.token);
  init_req.content_type = "application/x-www-form-urlencoded";
  init_req.body = write_resume_init_form(resume_init_form{std::move(name), size, std::move(digest), approval_id});
  init_req.timeout = init_timeout;
  auto inited = co_await send_checked(peer, std::move(init_req));
  if (!inited) co_return inited.take_error();
  auto initial = read_transfer_status(inited->body);
  if (!initial) co_return initial.take_error();
  if (initial->offset != 0 || initial->completed || initial->size != size)
    co_return fail("Invalid initial transfer state");
  co_return std::move(*initial);
}

runtime::task<result<void>> upload_data(const connectivity::peer_connection& peer, uuid transfer_id,
                                        std::uint64_t offset, int fd, std::uint64_t size,
                                        progress_reporter& reporter);

}  // namespace

runtime::task<result<send_file_result>> upload_file(services& s, connectivity::peer_connection peer,
                                                    std::string path) {
  auto name = last_path_component(path);
  if (!name || !json::is_valid_utf8(*name)) co_return fail("Invalid filename");
  if (!is_valid_file_name(*name)) co_return fail("Unsupported filename");

  // A link is refused before it is opened; O_NONBLOCK keeps a FIFO from stalling the open.
  // Closures are named before co_await: g++ 12 mishandles temporaries holding strings there.
  auto open_source = [path]() -> result<int> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail("Not a regular file");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ELOOP) return fail("Not a regular file");
      return fail(system_error_text(errno));
    }
    return fd;
  };
  auto opened = co_await runtime::blocking(std::move(open_source));
  if (!opened) co_return opened.take_error();
  unique_fd closer{*opened};
  int fd = *opened;

  auto first = stat_fd(fd);
  if (!first) co_return first.take_error();
  if (!first->regular) co_return fail("Not a regular file");
  std::uint64_t size = first->size;
  if (size > max_file_size) co_return fail(std::string(file_too_large_text));

  progress_reporter reporter(s.events, transfer_progress_event, size);
  reporter.set_stage("hashing");
  auto digest = co_await hash_source_file(fd, size, &reporter);
  if (!digest) co_return digest.take_error();

  auto second = stat_fd(fd);
  if (!second) co_return second.take_error();
  if (second->size != size || second->mtime_sec != first->mtime_sec || second->mtime_nsec != first->mtime_nsec)
    co_return fail("Source file changed during hashing");

  reporter.set_stage("approval");
  auto approval_id = co_await offer_file(peer, *name, *digest, size);
  if (!approval_id) co_return approval_id.take_error();

  reporter.set_stage("initializing");
  auto initial = co_await init_upload(peer, *name, *digest, size, *approval_id);
  if (!initial) co_return initial.take_error();
  uuid transfer_id = initial->id;

  auto sent = co_await upload_data(peer, transfer_id, initial->offset, fd, size, reporter);
  if (!sent) {
    // This sender never resumes: the receiver's partial file would only take disk space until its next start.
    co_await cancel_upload(peer, transfer_id);
    co_return sent.take_error();
  }
  co_return send_file_result{transfer_id.hyphenated(), *name, size, *digest, true};
}

namespace {

// The body from `offset` on, and the receiver's confirmation that the whole file is verified and placed.
runtime::task<result<void>> upload_data(const connectivity::peer_connection& peer, uuid transfer_id,
                                        std::uint64_t offset, int fd, std::uint64_t size,
                                        progress_reporter& reporter) {
  std::uint64_t remaining = size - offset;
  std::mutex reporter_mutex;
  reporter.set_stage("uploading");
  http::client_request up_req;
  up_req.method = "POST";
  const upload_query query{transfer_id, offset};
  up_req.url = peer.base_url + std::string(resume_upload_path) + "?" + write_upload_query(query);
  auto body = std::make_shared<upload_body_state>(
      upload_body_state{up_req.url, fd, offset, remaining, size, &reporter_mutex, &reporter});
  up_req.headers.emplace_back(session_header, peer.token);
  up_req.content_type = "application/octet-stream";
  up_req.stream = [body](std::span<char> buffer) { return next_upload_piece(body, buffer); };
  up_req.stream_length = remaining;
  std::string up_url = up_req.url;
  auto uploaded = co_await peer.http_client->send(std::move(up_req));
  if (!uploaded) co_return uploaded.take_error();
  if (!http::is_success_status(uploaded->status))
    co_return fail("Upload failed: " + http::status_text(uploaded->status));
  auto final_status = read_transfer_status(uploaded->body);
  if (!final_status) co_return final_status.take_error();
  if (!(final_status->id == transfer_id) || final_status->offset != size || final_status->size != size ||
      !final_status->completed)
    co_return fail("Upload incomplete or unverified");

  {
    std::lock_guard g(reporter_mutex);
    reporter.set_stage("completed");
    reporter.report(size, true);
  }
  co_return result<void>{};
}

}  // namespace

// Best effort: the failure being reported is the upload's, whatever becomes of this.
runtime::task<bool> cancel_upload(const connectivity::peer_connection& peer, uuid transfer_id) {
  http::client_request req;
  req.method = "POST";
  req.url = peer.base_url + std::string(resume_cancel_path) + "?id=" + transfer_id.hyphenated();
  req.headers.emplace_back(session_header, peer.token);
  req.timeout = cancel_timeout;
  auto res = co_await peer.http_client->send(std::move(req));
  co_return static_cast<bool>(res);
}

runtime::task<result<send_file_result>> send_peer_file(services& s, std::string id, std::string path) {
  auto peer = s.peers.get(id);
  if (!peer) co_return peer.take_error();
  co_return co_await upload_file(s, std::move(*peer), std::move(path));
}

}  // namespace zelk::transfer
