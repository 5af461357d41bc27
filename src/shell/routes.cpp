// Route registration in the service's order.
#include "shell/routes.hpp"

#include "connectivity/pairing_routes.hpp"
#include "transfer/approvals.hpp"
#include "transfer/resume.hpp"
#include "transfer/upload_receive.hpp"

namespace zelk::shell {

namespace {

// Handlers of features that are not built yet still read the body, so the limits are in force.
http::task<http::response> not_implemented(http::request& req) {
  auto body = co_await req.read_body();
  if (auto* e = std::get_if<http::http_error>(&body)) co_return std::move(*e);
  co_return http::http_error{501, "Not implemented"};
}

// Picks the overload that serves the process-wide stores.
http::handler wrap(http::task<http::response> (*h)(http::request&)) { return h; }

}  // namespace

std::shared_ptr<const http::router> build_router() {
  using http::method;
  auto r = std::make_shared<http::router>();
  r->add(method::get, "/", router_body_limit, not_implemented);
  r->add(method::post, "/pair", small_form_body_limit, connectivity::handle_pair);
  r->add(method::post, "/pake/session", pake_body_limit, connectivity::handle_pake_session);
  r->add(method::post, "/pake/start", pake_body_limit, connectivity::handle_pake_start);
  r->add(method::post, "/pake/finish", pake_body_limit, connectivity::handle_pake_finish);
  r->add(method::post, "/transfer/request", offer_body_limit, wrap(transfer::handle_transfer_request));
  r->add(method::get, "/transfer/status", router_body_limit, wrap(transfer::handle_transfer_status));
  r->add(method::post, "/transfer/cancel", router_body_limit, wrap(transfer::handle_transfer_cancel));
  r->add(method::post, "/resume/cancel", router_body_limit, wrap(transfer::handle_resume_cancel));
  r->add(method::post, "/batch/request", manifest_body_limit, not_implemented);
  r->add(method::post, "/batch/init", router_body_limit, not_implemented);
  r->add(method::post, "/disconnect", small_form_body_limit, connectivity::handle_disconnect);
  r->add(method::post, "/upload", router_body_limit, not_implemented);
  r->add(method::post, "/resume/init", offer_body_limit, wrap(transfer::handle_resume_init));
  r->add(method::get, "/resume/status", router_body_limit, wrap(transfer::handle_resume_status));
  r->add(method::post, "/resume/upload", router_body_limit, wrap(transfer::handle_resume_upload));
  r->add(method::post, "/download", router_body_limit, not_implemented);
  r->add(method::post, "/files", router_body_limit, not_implemented);
  r->set_global_limit(router_body_limit);
  return r;
}

}  // namespace zelk::shell
