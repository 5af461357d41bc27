// Route registration in the service's order.
#include "shell/routes.hpp"

#include "connectivity/pairing_routes.hpp"
#include "connectivity/pairing_wire.hpp"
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
http::handler over(runtime::task<http::response> (*h)(http::request&, Stores&), Stores& stores) {
  // The function pointer is copied into the closure while the store is captured by reference, so
  // the handler owns nothing and the store has to stay at the same address for as long as a
  // request can arrive. Stores is deduced from both arguments, so a handler paired with another
  // subsystem's store does not compile.
  return [h, &stores](http::request& req) { return h(req, stores); };
}

}  // namespace

// Each add ties a method and path to a body limit and a bound handler. The caller gets a pointer
// to a const router, so the table is complete once this returns.
std::shared_ptr<const http::router> build_router(services& s) {
  using http::method;
  namespace pw = connectivity;  // paths, limits and handlers of each exchange, beside its wire records
  namespace tw = transfer;
  namespace sw = sharing;
  constexpr auto small_form = http::small_form_body_limit;
  constexpr auto any_size = router_body_limit;
  // These are references to members of s, not copies. The closures made by over() therefore refer
  // to the stores themselves and stay valid after these local names are gone.
  auto& conn = s.connectivity;
  auto& transfers = s.transfer;
  auto& shares = s.sharing;
  auto r = std::make_shared<http::router>();
  r->add(method::get, sw::browser_page_path, small_form, over(sw::handle_browser_page, shares));
  r->add(method::post, pw::pair_path, small_form, over(pw::handle_pair, conn));
  // The three pake steps share one limit, apart from the small form limit of the plain pair route.
  r->add(method::post, pw::pake_session_path, pw::pake_body_limit, over(pw::handle_pake_session, conn));
  r->add(method::post, pw::pake_start_path, pw::pake_body_limit, over(pw::handle_pake_start, conn));
  r->add(method::post, pw::pake_finish_path, pw::pake_body_limit, over(pw::handle_pake_finish, conn));
  r->add(method::post, tw::transfer_request_path, tw::offer_body_limit, over(tw::handle_transfer_request, transfers));
  r->add(method::get, tw::transfer_status_path, any_size, over(tw::handle_transfer_status, transfers));
  r->add(method::post, tw::transfer_cancel_path, any_size, over(tw::handle_transfer_cancel, transfers));
  r->add(method::post, tw::resume_cancel_path, any_size, over(tw::handle_resume_cancel, transfers));
  // The batch request gets the manifest's own limit, while the init that belongs to it is mounted
  // as a small form.
  r->add(method::post, tw::batch_request_path, tw::manifest_body_limit, over(tw::handle_batch_request, transfers));
  r->add(method::post, tw::batch_init_path, small_form, over(tw::handle_batch_init, transfers));
  r->add(method::post, pw::disconnect_path, small_form, over(pw::handle_disconnect, conn));
  // The one sharing route that streams its body; its credential part comes first and is read 65 bytes far.
  r->add(method::post, sw::upload_path, any_size, over(sw::handle_upload_route, shares));
  r->add(method::post, tw::resume_init_path, tw::offer_body_limit, over(tw::handle_resume_init, transfers));
  r->add(method::get, tw::resume_status_path, any_size, over(tw::handle_resume_status, transfers));
  r->add(method::post, tw::resume_upload_path, any_size, over(tw::handle_resume_upload, transfers));
  r->add(method::post, sw::download_path, small_form, over(sw::handle_download_route, shares));
  r->add(method::post, sw::files_path, small_form, over(sw::handle_files_route, shares));
  // This is the same constant as any_size above, so the global limit does not undercut the routes
  // mounted with it. Change the two together.
  r->set_global_limit(router_body_limit);
  return r;
}

}  // namespace zelk::shell
