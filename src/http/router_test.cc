#include "http/router.h"

#include <gtest/gtest.h>

#include "http/testing/test_server.h"

namespace semsearch::http {
namespace {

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
  EXPECT_EQ(order, (std::vector<std::string>{"global", "group"}));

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
  router.GET("/stop", {[&](Context& c) { trace += "m"; c.AbortWithStatus(403); },
                       [&](Context& c) { trace += "never"; }});
  router.GET("/go", {[&](Context& c) { trace += "m"; }, [&](Context& c) { trace += "h"; c.String(200, "ok"); }});
  testing::TestServer server(router);
  auto client = server.Client();
  EXPECT_EQ(client.Get("/stop")->status, 403);
  EXPECT_EQ(trace, "a(m)a");
  trace.clear();
  EXPECT_EQ(client.Get("/go")->body, "ok");
  EXPECT_EQ(trace, "a(mh)a");
}

TEST(RouterTest, BodyIsReadOnDemand) {
  Router router;
  router.POST("/echo", {[](Context& c) { c.String(200, c.Body()); }});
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
