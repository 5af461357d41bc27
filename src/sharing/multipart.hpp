// A streaming reader of multipart/form-data bodies: part heads one at a time, content in pieces, never the
// whole body in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "runtime/result.hpp"

namespace zelk::sharing {

// A part's header block (all its header lines) may be at most this long.
inline constexpr std::size_t max_part_head_bytes = 16 * 1024;
inline constexpr std::size_t multipart_buffer_size = 256 * 1024;

// The boundary parameter of a multipart/form-data Content-Type; nothing for any other type or none.
std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type);

struct part_head {
  std::optional<std::string> name;      // Content-Disposition's name
  std::optional<std::string> filename;  // filename*= (RFC 5987, UTF-8) before filename=
  std::optional<std::string> charset;   // Content-Type's charset parameter
};

// Parses one Content-Disposition value ("form-data; name=\"a\"; filename=\"b\""); the %0A, %0D and %22
// that browsers write for those characters in names are read back.
void parse_content_disposition(std::string_view value, part_head& head);

// Decodes a text part as the WHATWG Encoding Standard's decode does for the label: a byte-order mark wins
// and is dropped; UTF-8, UTF-16LE/BE and windows-1252 (with their labels) are decoded, any other label
// reads as UTF-8; invalid input becomes U+FFFD.
std::string decode_text_part(std::string_view bytes, std::optional<std::string_view> charset);

// Where the body comes from: the next piece into the buffer, as http::request::read_some answers it.
using body_reader = std::function<runtime::task<result<std::size_t>>(std::span<char>)>;

class multipart_reader {
 public:
  multipart_reader(body_reader source, std::string_view boundary, std::size_t buffer_size = multipart_buffer_size);

  // The next part's head, skipping what is left of the current part; nothing after the closing delimiter.
  // Any failure (malformed data, a body that ends early, breaks off or runs over its limit) is an error.
  runtime::task<result<std::optional<part_head>>> next_part();

  // The current part's content in arrival order; 0 at the part's end.
  runtime::task<result<std::size_t>> read(std::span<char> out);

  // Until lifted (nullopt), the body is read no further than `bytes` from its start: whatever needs more
  // fails as malformed data does.
  void limit_reading(std::optional<std::uint64_t> bytes) { read_limit_ = bytes; }

 private:
  enum class state { preamble, content, delimiter, done };
  // Reads more of the body; false at its end.
  runtime::task<result<bool>> fill();
  std::string_view held() const;

  body_reader source_;
  std::string delimiter_;  // CRLF "--" boundary
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t taken_ = 0;  // body bytes received so far
  std::optional<std::uint64_t> read_limit_;
  state state_ = state::preamble;
};

}  // namespace zelk::sharing
