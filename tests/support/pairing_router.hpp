// Test support: a router with this program's own key exchange and disconnect routes over one run's stores.
#pragma once

#include <memory>

#include "connectivity/pairing_routes.hpp"
#include "connectivity/services.hpp"
#include "http/server.hpp"

namespace zelk::test_support {

// The stores must outlive the router.
inline std::shared_ptr<http::router> pairing_router(connectivity::services& stores) {
  namespace conn = connectivity;
  auto r = std::make_shared<http::router>();
  auto mount = [&](std::string_view path, std::uint64_t limit, auto handler) {
    r->add(http::method::post, path, limit, [&stores, handler](http::request& q) { return handler(q, stores); });
  };
  mount(conn::pake_start_path, conn::pake_body_limit, conn::handle_pake_start);
  mount(conn::pake_finish_path, conn::pake_body_limit, conn::handle_pake_finish);
  mount(conn::pake_session_path, conn::pake_body_limit, conn::handle_pake_session);
  mount(conn::disconnect_path, http::small_form_body_limit, conn::handle_disconnect);
  return r;
}

}  // namespace zelk::test_support
