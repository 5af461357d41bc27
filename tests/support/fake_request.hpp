// Test support: a request as a route handler sees it once the framework has checked the route's limit,
// with its body read whole.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "http/server.hpp"

namespace zelk::test_support {

class fake_request final : public http::request {
 public:
  std::string method = "POST";
  std::string query_text;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // How often a handler asked for the body, whole or in pieces.
  int body_reads = 0;
  // What read_some serves, as much as fits each call, before the end of the body.
  std::string stream;
  std::size_t streamed = 0;

  fake_request() = default;
  fake_request(std::string b, std::string content_type) : body(std::move(b)) {
    if (!content_type.empty()) headers["content-type"] = std::move(content_type);
  }

  std::string_view method_name() const override { return method; }
  std::string_view path() const override { return "/"; }
  std::string_view query() const override { return query_text; }
  std::optional<std::string_view> header(std::string_view name) const override {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = headers.find(lower);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::optional<std::uint64_t> content_length() const override { return body.size(); }
  std::string remote_endpoint() const override { return "127.0.0.1:1"; }
  runtime::task<result<std::string>> read_body() override {
    ++body_reads;
    co_return body;
  }
  runtime::task<result<std::size_t>> read_some(std::span<char> buffer, std::chrono::steady_clock::duration) override {
    ++body_reads;
    std::size_t n = std::min(buffer.size(), stream.size() - streamed);
    std::copy_n(stream.data() + streamed, n, buffer.data());
    streamed += n;
    co_return n;
  }
};

}  // namespace zelk::test_support
