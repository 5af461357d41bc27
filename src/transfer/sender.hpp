// The sending side of a one-file transfer: offer, approval wait, initialisation and the streamed upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "connectivity/peers.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "transfer/wire.hpp"

namespace zelk::transfer {

// Hashing reads large pieces: a large file's next piece is read while the previous one is hashed.
inline constexpr std::size_t hash_read_size = 1'048'576;
// The upload body goes out in pieces of this size, the next one read while the current one is sent.
inline constexpr std::size_t upload_piece_size = 1'048'576;
inline constexpr auto offer_timeout = std::chrono::seconds(10);
inline constexpr auto init_timeout = std::chrono::seconds(15);
inline constexpr auto approval_poll_timeout = std::chrono::seconds(5);
inline constexpr auto cancel_timeout = std::chrono::seconds(10);
inline constexpr auto approval_poll_interval = std::chrono::seconds(1);
inline constexpr std::uint64_t approval_wait_limit_seconds = 120;

// Sends one request through the peer's client; 4xx/5xx answers become the client's status error.
runtime::task<result<http::client_response>> send_checked(const connectivity::peer_connection& peer,
                                                          http::client_request req);

// Asks the receiver to drop a transfer this sender gives up, with its partial file (POST /resume/cancel).
// Best effort: false only when the peer could not be reached at all, whatever it answered otherwise.
runtime::task<bool> cancel_upload(const connectivity::peer_connection& peer, uuid transfer_id);

// Decodes an approval answer's body: "error decoding response body" when it is not one.
result<approval_answer> read_approval_response(const std::string& body);

// Polls GET /transfer/status until accepted; answers the approval id.
runtime::task<result<uuid>> wait_for_approval(connectivity::peer_connection peer, approval_answer offer);

struct send_file_result {
  std::string id;  // the receiver's transfer id, hyphenated
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  bool verified = true;
  static constexpr std::string_view record_name = "SendFileResult";
  static constexpr auto fields = std::make_tuple(
      json::field("id", &send_file_result::id), json::field("name", &send_file_result::name),
      json::field("size", &send_file_result::size), json::field("sha256", &send_file_result::sha256),
      json::field("verified", &send_file_result::verified));
};

std::string write_send_file_result(const send_file_result& r);

class services;

// The whole transfer of one file to a connected peer; progress goes to the services' event hub.
runtime::task<result<send_file_result>> upload_file(services& s, connectivity::peer_connection peer,
                                                    std::string path);

// The command body: looks the peer up, then upload_file.
runtime::task<result<send_file_result>> send_peer_file(services& s, std::string id, std::string path);

// SHA-256 of an open file in 1 MiB reads, checking that exactly expected_size bytes are read.
class progress_reporter;
runtime::task<result<std::string>> hash_source_file(int fd, std::uint64_t expected_size, progress_reporter* reporter);
// The same on the calling thread, for work already on the blocking pool.
result<std::string> hash_source_file_now(int fd, std::uint64_t expected_size, progress_reporter* reporter);

// The last component of a path as the sender names the file: none for "", "/" or a path ending in "..".
std::optional<std::string> last_path_component(std::string_view path);

}  // namespace zelk::transfer
