// Fuzzes the browser upload's multipart reader: the parts and contents it reads, and whether it fails, do not
// depend on how the network cuts the body into pieces or how much the route asks for at a time; the Content-Type
// and Content-Disposition readers and the text decoder take any bytes, the decoder always giving UTF-8.
//
// Input: byte 0 picks the piece size, byte 1 the read size, then a Content-Type line ending in '\n', then the body.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/utf8.hpp"
#include "sharing/multipart.hpp"

namespace {

using namespace zelk;

// Enough parts to cover every transition; more only make an input slow.
constexpr std::size_t max_parts = 64;
// A boundary for bodies whose Content-Type line names none.
constexpr std::string_view fallback_boundary = "zelk";
constexpr std::size_t reader_buffer = 4096;  // the reader raises it to its minimum, so a long head fills it

struct read_part {
  sharing::part_head head;
  std::string content;
  bool operator==(const read_part& o) const {
    return head.name == o.head.name && head.filename == o.head.filename && head.charset == o.head.charset &&
           content == o.content;
  }
};

struct outcome {
  std::vector<read_part> parts;
  bool failed = false;
  bool operator==(const outcome&) const = default;
};

runtime::task<outcome> read_all(sharing::multipart_reader& reader, std::size_t read_size) {
  outcome out;
  std::vector<char> buffer(read_size);
  while (out.parts.size() < max_parts) {
    auto head = co_await reader.next_part();
    if (!head) {
      out.failed = true;
      co_return out;
    }
    if (!*head) co_return out;
    read_part part{std::move(**head), {}};
    for (;;) {
      auto n = co_await reader.read(std::span<char>(buffer));
      if (!n) {
        out.parts.push_back(std::move(part));
        out.failed = true;
        co_return out;
      }
      if (*n == 0) break;
      FUZZ_CHECK(*n <= read_size);
      part.content.append(buffer.data(), *n);
    }
    out.parts.push_back(std::move(part));
  }
  co_return out;
}

// Reads the body handed over in pieces of at most `piece` bytes, asking for `read_size` bytes of content at a time.
outcome read_body(std::string_view body, std::string_view boundary, std::size_t piece, std::size_t read_size) {
  std::size_t delivered = 0;
  sharing::multipart_reader reader(
      [&](std::span<char> into) -> runtime::task<zelk::result<std::size_t>> {
        if (delivered == body.size()) co_return std::size_t{0};
        const std::size_t n = std::min({into.size(), piece, body.size() - delivered});
        std::memcpy(into.data(), body.data() + delivered, n);
        delivered += n;
        co_return n;
      },
      boundary, reader_buffer);
  boost::asio::io_context io;
  std::optional<outcome> result;
  boost::asio::co_spawn(io, read_all(reader, read_size), [&](std::exception_ptr e, outcome o) {
    if (e) std::rethrow_exception(e);
    result = std::move(o);
  });
  io.run();
  FUZZ_CHECK(result.has_value());
  return std::move(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::size_t read_size = 1 + data[1] * 17;
  std::string_view rest = zelk::fuzz::as_text(data + 2, size - 2);
  const std::size_t eol = rest.find('\n');
  const std::string_view content_type = rest.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

  const auto boundary = sharing::multipart_boundary(content_type);
  if (boundary) FUZZ_CHECK(!boundary->empty() && boundary->size() <= 200);
  sharing::part_head disposition;
  sharing::parse_content_disposition(content_type, disposition);
  // Any label at all, here the line's name parameter, decodes any bytes into UTF-8.
  FUZZ_CHECK(json::is_valid_utf8(sharing::decode_text_part(body, disposition.name)));

  const std::string_view used = boundary ? std::string_view(*boundary) : fallback_boundary;
  const outcome whole = read_body(body, used, body.size() + 1, 1 << 16);
  const outcome cut = read_body(body, used, piece, read_size);
  FUZZ_CHECK(cut == whole);
  for (const auto& part : whole.parts) {
    const std::optional<std::string_view> charset =
        part.head.charset ? std::optional<std::string_view>(*part.head.charset) : std::nullopt;
    FUZZ_CHECK(json::is_valid_utf8(sharing::decode_text_part(part.content, charset)));
  }
  return 0;
}
