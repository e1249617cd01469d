// The router: literal segments before parameters, the methods a path allows, no route twice.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "routing/router.hpp"

namespace kestrilo::online {
namespace {

namespace http = boost::beast::http;

// Both GET patterns fit /api/auth/user; the literal one must win, while any other third segment
// falls to :operation.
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
  // A context around an empty request; these handlers only set hit and never read it.
  RequestContext context{request, {}, {}, {}, {}, {}, {}, {}};
  (*user->handler)(context);
  EXPECT_EQ(hit, 1);

  // The leading doubled slash and the trailing slash are dropped by the split, leaving the three
  // segments api, auth and signin.
  auto other = router.match(http::verb::get, "//api/auth/signin/");
  ASSERT_TRUE(other && other->handler);
  EXPECT_EQ(other->path_params.at("operation"), "signin");

  auto account = router.match(http::verb::delete_, "/api/auth/account/42");
  ASSERT_TRUE(account && account->handler);
  EXPECT_EQ(account->path_params.at("id"), "42");

  // The path exists under DELETE only, so POST gets a match with a null handler and the list of
  // methods the path does answer.
  auto wrong_method = router.match(http::verb::post, "/api/auth/account/42");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->handler, nullptr);
  EXPECT_EQ(wrong_method->allowed, std::vector<http::verb>{http::verb::delete_});

  // One segment too many fits no pattern at all, which gives nullopt rather than a match without a
  // handler.
  EXPECT_FALSE(router.match(http::verb::get, "/api/auth/account/42/more"));
  EXPECT_TRUE(router.match(http::verb::head, "/api/auth/user")->handler);
  // The same method and pattern again throws, although the handler is a different one.
  EXPECT_THROW(router.get("/api/auth/user", [](const RequestContext&) { return Response{}; }),
               std::logic_error);
}

// The path is split where it has a "/" of its own and each segment decoded after: an encoded
// slash cannot make a path of other segments, and an encoded letter is that letter.
TEST(Router, SplitsTheEncodedPathAndDecodesEachSegment) {
  Router router;
  router.post("/api/auth/signin", [](const RequestContext&) { return Response::no_content(); });
  router.del("/api/auth/account/:id", [](const RequestContext&) { return Response::no_content(); });
  router.get("/v1/releases/:release/:file",
             [](const RequestContext&) { return Response::no_content(); });

  // found false means match must return nullopt; params are compared only when a match is
  // expected.
  struct Case {
    http::verb method;
    const char* path;
    bool found;
    std::map<std::string, std::string> params;
  };
  // Traces: %73ign%69n decodes to signin; a%2Fb stays one segment and arrives as a/b; in the
  // release cases the unencoded slashes give four segments, so release gets 1.5.0/../../etc, while
  // with every slash encoded only three remain and nothing fits; %zz is not hex and %4 lacks a
  // digit, so both fail.
  const Case cases[] = {
      {http::verb::post, "/api/auth/signin", true, {}},
      {http::verb::post, "/api/auth/%73ign%69n", true, {}},
      {http::verb::post, "/api%2Fauth%2Fsignin", false, {}},
      {http::verb::post, "/api%2fauth/signin", false, {}},
      {http::verb::post, "/api/auth%2Fsignin", false, {}},
      {http::verb::post, "/api/auth/signin%2F", false, {}},
      {http::verb::delete_, "/api/auth/account/a%2Fb", true, {{"id", "a/b"}}},
      {http::verb::delete_, "/api/auth/account/%2E%2E", true, {{"id", ".."}}},
      {http::verb::delete_, "/api/auth/account%2F42", false, {}},
      {http::verb::get,
       "/v1/releases/1.5.0/Kestrilo%20Setup.exe",
       true,
       {{"release", "1.5.0"}, {"file", "Kestrilo Setup.exe"}}},
      // One segment, slashes and all: the handler sees the name it has to refuse.
      {http::verb::get,
       "/v1/releases/1.5.0%2F..%2F..%2Fetc/passwd",
       true,
       {{"release", "1.5.0/../../etc"}, {"file", "passwd"}}},
      {http::verb::get, "/v1/releases/1.5.0%2F..%2F..%2Fetc%2Fpasswd", false, {}},
      {http::verb::get, "/v1/releases/1.5.0/%zz", false, {}},
      {http::verb::get, "/v1/releases/1.5.0/%4", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto match = router.match(c.method, c.path);
    EXPECT_EQ(match.has_value(), c.found);
    // When a match is found though none was expected, the has_value check has already failed, so
    // params are checked only where both agree.
    if (match && c.found) {
      EXPECT_NE(match->handler, nullptr);
      EXPECT_EQ(match->path_params, c.params);
    }
  }
}

}  // namespace
}  // namespace kestrilo::online
