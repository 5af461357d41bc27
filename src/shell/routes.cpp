// Route registration in the service's order.
#include "shell/routes.hpp"

#include "connectivity/pairing_routes.hpp"
#include "connectivity/pairing_wire.hpp"
#include "http/status.hpp"
#include "sharing/browser_page.hpp"
#include "sharing/services.hpp"
#include "sharing/wire.hpp"
#include "transfer/approvals.hpp"
#include "transfer/batch_routes.hpp"
#include "transfer/resume.hpp"
#include "transfer/upload_receive.hpp"
#include "transfer/wire.hpp"

namespace zelk::shell {

namespace {

// A subsystem's handler bound to that subsystem's stores.
template <class Stores>
http::handler over(http::task<http::response> (*h)(http::request&, Stores&), Stores& stores) {
  return [h, &stores](http::request& req) { return h(req, stores); };
}

// A member route of a store object, such as the pairing server's.
template <class Store>
http::handler over(http::task<http::response> (Store::*h)(http::request&), Store& store) {
  return [h, &store](http::request& req) { return (store.*h)(req); };
}

}  // namespace

std::shared_ptr<const http::router> build_router(services& s) {
  using http::method;
  using connectivity::pairing_server;
  auto& pairing = s.connectivity.pairing;
  auto& transfers = s.transfer;
  auto r = std::make_shared<http::router>();
  r->add(method::get, sharing::browser_page_path, http::small_form_body_limit, sharing::handle_browser_page);
  r->add(method::post, connectivity::pair_path, http::small_form_body_limit, over(&pairing_server::pair, pairing));
  r->add(method::post, connectivity::pake_session_path, connectivity::pake_body_limit, over(&pairing_server::pake_session, pairing));
  r->add(method::post, connectivity::pake_start_path, connectivity::pake_body_limit, over(&pairing_server::pake_start, pairing));
  r->add(method::post, connectivity::pake_finish_path, connectivity::pake_body_limit, over(&pairing_server::pake_finish, pairing));
  r->add(method::post, transfer::transfer_request_path, transfer::offer_body_limit, over(transfer::handle_transfer_request, transfers));
  r->add(method::get, transfer::transfer_status_path, router_body_limit, over(transfer::handle_transfer_status, transfers));
  r->add(method::post, transfer::transfer_cancel_path, router_body_limit, over(transfer::handle_transfer_cancel, transfers));
  r->add(method::post, transfer::resume_cancel_path, router_body_limit, over(transfer::handle_resume_cancel, transfers));
  r->add(method::post, transfer::batch_request_path, transfer::manifest_body_limit, over(transfer::handle_batch_request, transfers));
  r->add(method::post, transfer::batch_init_path, http::small_form_body_limit, over(transfer::handle_batch_init, transfers));
  r->add(method::post, connectivity::disconnect_path, http::small_form_body_limit, over(&pairing_server::disconnect, pairing));
  // The one sharing route that streams its body; its credential part comes first and is read 65 bytes far.
  r->add(method::post, sharing::upload_path, router_body_limit, over(sharing::handle_upload_route, s.sharing));
  r->add(method::post, transfer::resume_init_path, transfer::offer_body_limit, over(transfer::handle_resume_init, transfers));
  r->add(method::get, transfer::resume_status_path, router_body_limit, over(transfer::handle_resume_status, transfers));
  r->add(method::post, transfer::resume_upload_path, router_body_limit, over(transfer::handle_resume_upload, transfers));
  r->add(method::post, sharing::download_path, http::small_form_body_limit, over(sharing::handle_download_route, s.sharing));
  r->add(method::post, sharing::files_path, http::small_form_body_limit, over(sharing::handle_files_route, s.sharing));
  r->set_global_limit(router_body_limit);
  return r;
}

}  // namespace zelk::shell
