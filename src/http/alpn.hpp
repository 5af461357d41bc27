// The application protocols both ends offer in TLS: HTTP/1.1 alone, in ALPN's length-prefixed form.
#pragma once

namespace zelk::http {

inline constexpr unsigned char alpn_http11[] = "\x08http/1.1";
// Without the literal's closing NUL, as OpenSSL takes the list.
inline constexpr unsigned alpn_http11_size = sizeof alpn_http11 - 1;

}  // namespace zelk::http
