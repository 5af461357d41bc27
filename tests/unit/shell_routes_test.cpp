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

TEST(Routes, UnbuiltRoutesAnswerWithoutReadingTheBody) {
  shell::services stores;
  auto routes = std::const_pointer_cast<http::router>(shell::build_router(stores));
  test_support::local_server server(routes, test_support::make_test_identity());
  for (std::string path : {"/files", "/upload", "/download", "/batch/init"}) {
    for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
      SCOPED_TRACE(path + " " + expect);
      test_support::tls_test_client c;
      ASSERT_TRUE(c.connect(server.port()));
      // A gigabyte announced and never sent: the answer must not wait for it, nor invite it.
      ASSERT_TRUE(c.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n" + expect + "\r\n"));
      auto res = c.read_response();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->substr(9, 3), "501");
      EXPECT_EQ(res->substr(res->find("\r\n\r\n") + 4), "Not implemented");
    }
  }
}

}  // namespace
