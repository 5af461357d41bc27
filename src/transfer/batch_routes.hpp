// The receiving side of a batch: its offer (POST /batch/request) and its initialisation (POST /batch/init),
// with the initialisation's answer records and the sender's reader of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/server.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "runtime/result.hpp"
#include "transfer/approvals.hpp"
#include "transfer/resume.hpp"

namespace zelk::transfer {

inline constexpr std::string_view batch_folder_prefix = "Batch-";
inline constexpr std::string_view batch_approval_required_text = "Batch approval required";
inline constexpr std::string_view insufficient_capacity_text = "Insufficient transfer registry capacity";

// One file of an initialised batch (RemoteFile).
struct remote_file {
  uuid id;
  std::string relative_path;
  std::uint64_t size = 0;
  static constexpr std::string_view record_name = "RemoteFile";
  static constexpr auto fields = std::make_tuple(json::field("id", &remote_file::id),
                                                 json::field("relative_path", &remote_file::relative_path),
                                                 json::field("size", &remote_file::size));
};

// The answer of POST /batch/init (BatchInitResponse).
struct batch_init_response {
  uuid batch_id;
  std::vector<remote_file> files;
  std::uint64_t total_size = 0;
  static constexpr std::string_view record_name = "BatchInitResponse";
  static constexpr auto fields = std::make_tuple(json::field("batch_id", &batch_init_response::batch_id),
                                                 json::field("files", &batch_init_response::files),
                                                 json::field("total_size", &batch_init_response::total_size));
};

// The sending side's reading of the answer: "error decoding response body" when it is not one.
result<batch_init_response> read_batch_init_response(std::string_view body);

struct batch_init_options {
  // How each empty partial file is made in the open partial folder; tests replace it to fail at a chosen file.
  std::function<result<void>(int dir, const std::string& name)> create_partial_file = create_new_empty_file;
};

class services;

// POST /batch/request and POST /batch/init?id=.
runtime::task<http::response> handle_batch_request(http::request& req, services& s);
runtime::task<http::response> handle_batch_init(http::request& req, services& s);
// POST /batch/init with its file creation replaceable.
runtime::task<http::response> initialize_batch(http::request& req, services& s, batch_init_options options);

}  // namespace zelk::transfer
