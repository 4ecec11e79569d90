/*
 * Tests the router end to end through testing::TestServer: query-string parsing, path parameters
 * and catch-alls, the order of global and group middlewares, the 404 for unrouted requests, Abort
 * against Next, and reading the body only when a handler asks. Most tests build a Router, register
 * handlers that echo what their Context saw, and check the reply fetched through the server's
 * client.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/testing/test_server.h"

namespace semsearch::http {
namespace {

TEST(RouterTest, QueryStringSplitsEachPairOnItsFirstEqualsSign) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Each case pairs a raw query with the expected pairs. Decoding comes after splitting, so
  // "a%3Db=c" yields the key "a=b". Empty pairs from "&&" or a trailing "&" are dropped, and the
  // malformed escapes "%zz", "%4" and a lone "%" stay as written.
  const std::pair<const char*, Pairs> cases[] = {
      {"q=E=mc2", {{"q", "E=mc2"}}},
      {"path=docs/a=b.txt&type=ocr", {{"path", "docs/a=b.txt"}, {"type", "ocr"}}},
      {"q=a%3Db", {{"q", "a=b"}}},
      {"q==x=", {{"q", "=x="}}},
      {"a%3Db=c", {{"a=b", "c"}}},
      {"q=hello+world%21", {{"q", "hello world!"}}},
      {"rerank=&limit", {{"rerank", ""}, {"limit", ""}}},
      {"&&q=1&", {{"q", "1"}}},
      {"q=100%&r=%zz%4", {{"q", "100%"}, {"r", "%zz%4"}}},
      {"q=%E4%B8%AD", {{"q", "\xE4\xB8\xAD"}}},
      {"", {}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(ParseQueryString(query), want) << query;
}

TEST(RouterTest, QueryValuesKeepTheirEqualsSigns) {
  Router router;
  router.GET("/echo", {[](Context& c) {
               c.String(200, c.Query("q") + "|" + c.Query("path") + "|" + c.Query("q2") + "|" +
                                 (c.HasQuery("flag") ? "flag" : "-") + "|" +
                                 (c.HasQuery("none") ? "none" : "-"));
             }});
  testing::TestServer server(router);
  // "q" appears twice and Query returns the first, "E=mc2". "flag" has no "=", so HasQuery is true
  // for it even though its value is empty.
  auto res = server.Client().Get("/echo?q=E=mc2&path=docs/a=b.txt&q=second&flag&q2=x%3D%3Dy");
  ASSERT_TRUE(res);
  // The first value of a repeated name counts.
  EXPECT_EQ(res->body, "E=mc2|docs/a=b.txt|x==y|flag|-");
}

TEST(RouterTest, ParamsCatchAllAndGroups) {
  Router router;
  std::vector<std::string> order;
  router.Use([&](Context& c) { order.push_back("global"); });
  auto group = router.Group("/embedding", {[&](Context& c) { order.push_back("group"); }});
  group.GET("/video/caption/:fileId/:second", {[](Context& c) {
              c.String(200, c.Param("fileId") + "@" + c.Param("second"));
            }});
  router.GET("/files/*path", {[](Context& c) { c.String(200, "[" + c.Param("path") + "]"); }});
  testing::TestServer server(router);
  auto client = server.Client();

  auto res = client.Get("/embedding/video/caption/42/17");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "42@17");
  // The global middleware runs before the group's middleware, and each runs exactly once for this
  // request.
  EXPECT_EQ(order, (std::vector<std::string>{"global", "group"}));

  // The catch-all value keeps its leading "/" and is percent-decoded, so "/files/" yields just
  // "/".
  const std::pair<const char*, const char*> catch_all[] = {
      {"/files/Documents/a.txt", "[/Documents/a.txt]"},
      {"/files/", "[/]"},
      {"/files/a%20b/%E4%B8%AD.txt", "[/a b/\xE4\xB8\xAD.txt]"},
  };
  for (const auto& [path, want] : catch_all) {
    auto r = client.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, want) << path;
  }
  // A path one segment short matches no route. The same path under POST also fails because only
  // GET was registered. Both get 404.
  EXPECT_EQ(client.Get("/embedding/video/caption/42")->status, 404);
  EXPECT_EQ(client.Post("/embedding/video/caption/1/2", "", "text/plain")->status, 404);
}

TEST(RouterTest, UnroutedRequestsStillRunGlobalMiddlewares) {
  Router router;
  int globals = 0;
  router.Use([&](Context& c) { ++globals; });
  testing::TestServer server(router);
  auto res = server.Client().Get("/nowhere");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The unrouted request still ran the global chain once before the 404 reply.
  EXPECT_EQ(res->body, "404 page not found");
  EXPECT_EQ(globals, 1);
}

TEST(RouterTest, AbortStopsTheChainAndNextRunsTheRestFirst) {
  Router router;
  std::string trace;
  router.Use([&](Context& c) {
    trace += "a(";
    c.Next();
    trace += ")a";
  });
  // The first handler aborts, so the second never runs. The global middleware's code after Next
  // still appends ")a".
  router.GET("/stop", {[&](Context& c) { trace += "m"; c.AbortWithStatus(403); },
                       [&](Context& c) { trace += "never"; }});
  router.GET("/go", {[&](Context& c) { trace += "m"; }, [&](Context& c) { trace += "h"; c.String(200, "ok"); }});
  testing::TestServer server(router);
  auto client = server.Client();
  EXPECT_EQ(client.Get("/stop")->status, 403);
  EXPECT_EQ(trace, "a(m)a");
  trace.clear();
  EXPECT_EQ(client.Get("/go")->body, "ok");
  // Without Abort, the global's Next runs "m" and then "h" before ")a".
  EXPECT_EQ(trace, "a(mh)a");
}

TEST(RouterTest, BodyIsReadOnDemand) {
  Router router;
  router.POST("/echo", {[](Context& c) { c.String(200, c.Body()); }});
  // This handler never calls Body, so the large body sent to it below stays unread.
  router.POST("/ignore", {[](Context& c) { c.String(200, "ignored"); }});
  testing::TestServer server(router);
  auto client = server.Client();
  EXPECT_EQ(client.Post("/echo", "hello", "text/plain")->body, "hello");
  // A body nobody read does not break the next request on a fresh connection.
  EXPECT_EQ(client.Post("/ignore", std::string(100000, 'x'), "text/plain")->body, "ignored");
  EXPECT_EQ(client.Post("/echo", "again", "text/plain")->body, "again");
}

}  // namespace
}  // namespace semsearch::http
