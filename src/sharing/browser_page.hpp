// GET /: the one fixed page a phone's browser opens to send a file here and fetch the shared ones.
#pragma once

#include <string>
#include <string_view>

#include "http/server.hpp"

namespace zelk::sharing {

class services;

// The whole document, served unchanged.
std::string_view browser_page();

// Allows only the page's own inline scripts and style sheet (by hash) and requests to its own origin,
// so a name that slipped into markup could run nothing.
const std::string& browser_page_policy();

// The page is the same for every run, so it reads none of the run's stores.
runtime::task<http::response> handle_browser_page(http::request& req, services& s);

}  // namespace zelk::sharing
