// The route table as mounted: routes that are not built yet answer at once and never gather a body.
#include "shell/routes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "shell/services.hpp"
#include "support/local_server.hpp"
#include "support/tls_test_client.hpp"

namespace {

using namespace zelk;

const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Anyone on the network can announce a huge body: every route either refuses it at once or reads it under a
// limit, and none invites it ("100 Continue") before it has decided to read it.
TEST(Routes, NoRouteInvitesOrWaitsForAnAnnouncedGigabyteWithoutCredentials) {
  shell::services stores;
  auto routes = std::const_pointer_cast<http::router>(shell::build_router(stores));
  test_support::local_server server(routes, test_support::make_test_identity());
  for (std::string path : {"/pair", "/pake/session", "/pake/start", "/pake/finish", "/transfer/request",
                           "/transfer/cancel", "/resume/cancel", "/batch/request", "/batch/init", "/disconnect",
                           "/upload", "/resume/init", "/resume/upload", "/download", "/files"}) {
    SCOPED_TRACE(path);
    test_support::tls_test_client c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send("POST " + path +
                       " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n"));
    auto res = c.read_response();
    ASSERT_TRUE(res) << "no answer without the body";
    unsigned status = static_cast<unsigned>(std::stoul(res->substr(9, 3)));
    EXPECT_GE(status, 400u) << *res;
    EXPECT_LT(status, 500u) << *res;
  }
}

}  // namespace
