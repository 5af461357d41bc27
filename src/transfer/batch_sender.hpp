// The sending side of a batch: scan, hash, offer, approval wait, initialisation and one upload per file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectivity/peers.hpp"
#include "json/record.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace zelk::transfer {

inline constexpr std::size_t max_batch_files = 1024;
inline constexpr auto batch_request_timeout = std::chrono::seconds(30);
inline constexpr auto batch_init_timeout = std::chrono::seconds(60);
// Uploads of one batch in flight at once, each on its own kept-alive connection: a small file costs a round
// trip and the receiver's durable flush, which concurrent files share. No more than the client keeps idle.
inline constexpr std::size_t batch_uploads_in_flight = 16;
// The bytes of the files in flight together; a larger file goes alone.
inline constexpr std::uint64_t batch_bytes_in_flight = 8 * 1024 * 1024;

inline constexpr std::string_view too_many_batch_files_text = "Maximum 1024 files per batch";
inline constexpr std::string_view source_changed_text = "Source file changed";
inline constexpr std::string_view invalid_remote_batch_text = "Invalid remote batch";
inline constexpr std::string_view duplicate_transfer_id_text = "Duplicate transfer ID";
inline constexpr std::string_view duplicate_remote_file_text = "Duplicate remote file";
inline constexpr std::string_view remote_file_missing_text = "Remote file missing";
inline constexpr std::string_view remote_size_mismatch_text = "Remote size mismatch";

struct send_batch_result {
  std::string batch_id;  // the receiver's, hyphenated
  std::uint64_t file_count = 0;
  std::uint64_t folder_count = 0;
  std::uint64_t total_size = 0;
  bool verified = true;
  static constexpr std::string_view record_name = "SendBatchResult";
  static constexpr auto fields = std::make_tuple(
      json::field("batch_id", &send_batch_result::batch_id), json::field("file_count", &send_batch_result::file_count),
      json::field("folder_count", &send_batch_result::folder_count),
      json::field("total_size", &send_batch_result::total_size), json::field("verified", &send_batch_result::verified));
};

std::string write_send_batch_result(const send_batch_result& r);

class services;

// The whole batch to a connected peer, progress on the services' event hub; the first failure ends it, files
// verified before it stay, and the receiver is asked to drop the rest.
runtime::task<result<send_batch_result>> send_batch(services& s, connectivity::peer_connection peer,
                                                    std::vector<std::string> paths);

// The command body: looks the peer up, then send_batch.
runtime::task<result<send_batch_result>> send_peer_batch(services& s, std::string id, std::vector<std::string> paths);

}  // namespace zelk::transfer
