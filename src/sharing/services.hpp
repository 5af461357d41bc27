// The sharing subsystem's stores, built once over the connectivity stores they consult.
#pragma once

#include <filesystem>
#include <utility>

#include "connectivity/services.hpp"
#include "http/server.hpp"
#include "sharing/active_transfers.hpp"
#include "sharing/credentials.hpp"
#include "sharing/download.hpp"
#include "sharing/shared_files.hpp"
#include "sharing/upload.hpp"

namespace zelk::sharing {

class services {
 public:
  services(connectivity::services& connectivity, std::filesystem::path downloads_folder,
           browser_upload_options upload = {})
      : credentials{connectivity.guard, connectivity.sessions}, downloads_folder(std::move(downloads_folder)),
        upload(upload) {}
  services(const services&) = delete;
  services& operator=(const services&) = delete;

  const credential_stores credentials;
  const std::filesystem::path downloads_folder;  // empty: the user's Downloads folder
  const browser_upload_options upload;
  shared_file_store files;
  download_hash_cache hashes;
  active_transfer_registry active_transfers;
};

// The routes over one run's stores: POST /files, POST /download and POST /upload (GET /, in browser_page.hpp,
// reads none of them).
runtime::task<http::response> handle_files_route(http::request& req, services& s);
runtime::task<http::response> handle_download_route(http::request& req, services& s);
runtime::task<http::response> handle_upload_route(http::request& req, services& s);

}  // namespace zelk::sharing
