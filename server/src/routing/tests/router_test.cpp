// The router: literal segments before parameters, the methods a path allows, no route twice.
#include <gtest/gtest.h>

#include "routing/router.hpp"

namespace kestrilo::online {
namespace {

namespace http = boost::beast::http;

TEST(Router, MatchesLiteralsBeforeParametersAndReportsAllowedMethods) {
  Router router;
  int hit = 0;
  router.get("/api/auth/user", [&](const RequestContext&) {
    hit = 1;
    return Response::no_content();
  });
  router.get("/api/auth/:operation", [&](const RequestContext&) {
    hit = 2;
    return Response::no_content();
  });
  router.del("/api/auth/account/:id", [&](const RequestContext&) {
    hit = 3;
    return Response::no_content();
  });

  auto user = router.match(http::verb::get, "/api/auth/user");
  ASSERT_TRUE(user && user->handler);
  HttpRequest request;
  RequestContext context{request, {}, {}, {}, {}, {}, {}, {}};
  (*user->handler)(context);
  EXPECT_EQ(hit, 1);

  auto other = router.match(http::verb::get, "//api/auth/signin/");
  ASSERT_TRUE(other && other->handler);
  EXPECT_EQ(other->path_params.at("operation"), "signin");

  auto account = router.match(http::verb::delete_, "/api/auth/account/42");
  ASSERT_TRUE(account && account->handler);
  EXPECT_EQ(account->path_params.at("id"), "42");

  auto wrong_method = router.match(http::verb::post, "/api/auth/account/42");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->handler, nullptr);
  EXPECT_EQ(wrong_method->allowed, std::vector<http::verb>{http::verb::delete_});

  EXPECT_FALSE(router.match(http::verb::get, "/api/auth/account/42/more"));
  EXPECT_TRUE(router.match(http::verb::head, "/api/auth/user")->handler);
  EXPECT_THROW(router.get("/api/auth/user", [](const RequestContext&) { return Response{}; }),
               std::logic_error);
}

}  // namespace
}  // namespace kestrilo::online
