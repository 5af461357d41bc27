// POST /resume/upload: appends a streamed body to a transfer's partial file, verifies it and places it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "http/server.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "platform/hashing_appender.hpp"
#include "transfer/resume.hpp"

namespace zelk::transfer {

// Measured afresh for every wait on the next piece of the body, the first included.
inline constexpr auto upload_idle_limit = std::chrono::seconds(10);
// Received data is collected into pieces of this size before it is written, pieces written and hashed while
// the next one is received.
inline constexpr std::size_t upload_write_piece = platform::append_piece_size;

inline constexpr std::string_view declared_size_exceeded_text = "Declared file size exceeded";
inline constexpr std::string_view connection_interrupted_text = "Connection interrupted";
inline constexpr std::string_view idle_timeout_text = "Upload idle timeout";
inline constexpr std::string_view verification_failed_text = "SHA-256 verification failed";
inline constexpr std::string_view destination_exists_text = "Destination already exists";
inline constexpr std::string_view current_offset_prefix = "Current offset: ";

struct upload_options {
  std::chrono::steady_clock::duration idle_limit = upload_idle_limit;
};

// POST /resume/upload?id=&offset=: answers a TransferStatus, or a status with a plain text. The idle limit
// is the services' upload options.
runtime::task<http::response> handle_resume_upload(http::request& req, services& s);

}  // namespace zelk::transfer
