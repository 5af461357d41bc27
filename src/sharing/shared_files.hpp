// What this desktop shares: the list that `share_files` replaces whole, and POST /files that lists it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "sharing/credentials.hpp"
#include "sharing/wire.hpp"

namespace zelk::sharing {

struct shared_file {
  std::string id;    // a fresh UUID v4 per file and per `share_files` call, hyphenated lower case
  std::string path;  // exactly as the window gave it
  // The file the path named when it was shared, links resolved: what a download opens, refusing a link
  // found there later, so a file swapped for a link after sharing never serves the link's target.
  std::string target;
};

// The shared files in the order they were given. Replaced only as a whole, so a reader sees either the
// old list or the new one; ids of an earlier list never match again.
class shared_file_store {
 public:
  void replace(std::vector<shared_file> files);
  // The entry shared under the id (compared byte for byte), if any.
  std::optional<shared_file> find(std::string_view id);
  // The current listing; the metadata reads happen under the store's lock, so call it off the workers.
  std::vector<shared_file_info> list();

 private:
  std::mutex lock_;
  std::vector<shared_file> files_;
};

// Shares the regular files among the paths (links followed); folders, devices, FIFOs, sockets and paths
// that cannot be read are skipped silently. Answers how many are shared now.
std::size_t share_files(shared_file_store& store, const std::vector<std::string>& paths);

// The final component of a path as lossy UTF-8; nothing for a path without one ("/", "..", "").
std::optional<std::string> final_component(std::string_view path);

// One listing entry; nothing when the path has no final component or its metadata cannot be read.
std::optional<shared_file_info> describe_shared_file(const shared_file& entry);

// POST /files: the listing as JSON, or 401 "Incorrect pairing code".
runtime::task<http::response> handle_files(http::request& req, shared_file_store& store,
                                           const credential_stores& credentials);

}  // namespace zelk::sharing
