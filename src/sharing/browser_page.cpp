// The browser page put together from its files, and the policy that pins its style sheet and scripts.
#include "sharing/browser_page.hpp"

#include <utility>

#include "platform/sha256.hpp"
#include "runtime/fatal.hpp"
#include "sharing/browser_page_files.hpp"

namespace zelk::sharing {

namespace {

namespace files = browser_page_files;

// The markup with its style sheet and scripts put in their places.
std::string build_page() {
  std::string page(files::page);
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"{{style}}", files::style},
      {"{{send_script}}", files::send_script},
      {"{{receive_script}}", files::receive_script}};
  // Each search starts at the top of the page as filled so far and replaces only the first match,
  // so a part's text must not contain the marker of a later part.
  for (const auto& [place, text] : parts) {
    const auto at = page.find(place);
    // A missing marker ends the process instead of serving a page without its style or script.
    if (at == std::string::npos) fatal("the browser page has no place for " + std::string(place));
    page.replace(at, place.size(), text);
  }
  return page;
}

std::string base64(const platform::sha256_digest& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four six-bit digits: 01 02 03 gives AQID.
    unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A SHA-256 digest has 32 bytes, so ten full groups leave two bytes here and the text ends in a
  // single equals sign, 44 characters in all.
  if (bytes.size() - i == 2) {
    unsigned v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  } else if (bytes.size() - i == 1) {
    unsigned v = bytes[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  }
  return out;
}

// Browsers hash the exact text between the tags, so in the markup each marker must stand there
// alone: even an added line break would change the hash and block the part.
std::string source_hash(std::string_view text) { return "'sha256-" + base64(platform::sha256_bytes(text)) + "'"; }

}  // namespace

std::string_view browser_page() {
  // Built on the first call and kept, so the returned view stays valid between requests.
  static const std::string page = build_page();
  return page;
}

const std::string& browser_page_policy() {
  // Hashes the same constants that build_page inserts, so page and policy change together.
  // Whatever is not listed falls back to 'none'; images, for example, are refused until a
  // directive allows them.
  static const std::string policy = "default-src 'none'; script-src " + source_hash(files::send_script) + " " +
                                    source_hash(files::receive_script) + "; style-src " + source_hash(files::style) +
                                    "; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
  return policy;
}

runtime::task<http::response> handle_browser_page(http::request&, services&) {
  http::response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::string(browser_page());
  r.headers.emplace_back("content-security-policy", browser_page_policy());
  co_return r;
}

}  // namespace zelk::sharing
