// The sharing routes bound to one run's stores.
#include "sharing/services.hpp"

namespace zelk::sharing {

// Each route picks the stores its handler takes out of `services` and returns that handler's task;
// the listing task keeps a reference to the file store, so `s` must outlive it.
runtime::task<http::response> handle_files_route(http::request& req, services& s) {
  return handle_files(req, s.files, s.credentials);
}

runtime::task<http::response> handle_download_route(http::request& req, services& s) {
  download_stores stores{s.files, s.hashes, s.credentials};
  return handle_download(req, stores);
}

runtime::task<http::response> handle_upload_route(http::request& req, services& s) {
  return handle_upload(req, s.credentials, s.upload, s.downloads_folder);
}

}  // namespace zelk::sharing
