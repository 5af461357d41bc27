// The desktop's side of a paired desktop's shares: its file list, and one of its files downloaded into a
// staging file, verified against the peer's digest and only then placed under its final name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "connectivity/peers.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "sharing/active_transfers.hpp"
#include "sharing/wire.hpp"

namespace zelk::transfer {
class progress_reporter;
}

namespace zelk::sharing {

// The whole exchange of POST /files, connecting included.
inline constexpr auto peer_files_timeout = std::chrono::seconds(15);
// A peer's file list larger than this is refused rather than held in memory.
inline constexpr std::size_t peer_files_body_limit = 16 * 1024 * 1024;
// Measured afresh for every wait on the next piece of a download's body; nothing limits the wait for the
// answer's head, since the peer hashes the whole file before it answers.
inline constexpr auto download_idle_limit = std::chrono::seconds(30);

inline constexpr std::string_view transfer_cancelled_text = "Transfer cancelled";
inline constexpr std::string_view remote_file_gone_text = "Remote file is no longer shared";
inline constexpr std::string_view unsafe_remote_name_text = "Unsafe remote filename";
inline constexpr std::string_view destination_exists_text = "Destination already exists";
inline constexpr std::string_view download_failed_prefix = "Download failed: ";
inline constexpr std::string_view missing_length_text = "Missing content length";
inline constexpr std::string_view unexpected_size_text = "Unexpected file size";
inline constexpr std::string_view missing_checksum_text = "Missing SHA-256 checksum";
inline constexpr std::string_view invalid_checksum_text = "Invalid SHA-256 checksum";
inline constexpr std::string_view download_idle_text = "Download idle timeout";
inline constexpr std::string_view size_exceeded_text = "File size exceeded";
inline constexpr std::string_view incomplete_download_text = "Incomplete download";
inline constexpr std::string_view verification_failed_text = "SHA-256 verification failed";

// The answer of download_peer_file; a result exists only once the digest matched.
struct download_result {
  std::string name;
  std::string path;  // lossy UTF-8 of the destination
  std::uint64_t size = 0;
  std::string sha256;
  bool verified = true;
  static constexpr std::string_view record_name = "DownloadResult";
  static constexpr auto fields = std::make_tuple(
      json::field("name", &download_result::name), json::field("path", &download_result::path),
      json::field("size", &download_result::size), json::field("sha256", &download_result::sha256),
      json::field("verified", &download_result::verified));
};

struct download_options {
  std::chrono::steady_clock::duration idle_limit = download_idle_limit;
};

// The peer's current list through its pinned client, in the peer's order.
runtime::task<result<std::vector<shared_file_info>>> fetch_peer_files(connectivity::peer_storage& peers,
                                                                   std::string peer_id);

// One shared file into folder/name. A fresh token (the default) is one nobody can trip.
runtime::task<result<download_result>> download_file(connectivity::peer_connection peer, shared_file_info remote,
                                                    std::filesystem::path folder, transfer::progress_reporter* reporter,
                                                    runtime::cancel_token cancel = {}, download_options options = {});

// What download_peer_file works with: the registry it registers in, the paired desktops, and where the
// destination folder is (Downloads/"ZELK Transfer", or "Downloads folder unavailable").
struct download_services {
  active_transfer_registry* transfers;
  connectivity::peer_storage* peers;
  const runtime::event_hub* events;  // where the progress events go
  std::function<result<std::filesystem::path>()> destination_folder;
  download_options options;
};

// The command bodies: the JSON array of shared_file_info, and the JSON download_result.
runtime::task<result<std::string>> get_peer_files(connectivity::peer_storage& peers, std::string peer_id);
runtime::task<result<std::string>> download_peer_file(download_services services, std::string peer_id,
                                                      std::string file_id, uuid transfer_id);

}  // namespace zelk::sharing
