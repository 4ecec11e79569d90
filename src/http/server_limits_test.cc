#include "http/server_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "http/router.h"
#include "http/testing/raw_socket.h"
#include "http/testing/test_server.h"

namespace semsearch::http {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;

Router& PingRouter() {
  static Router* router = [] {
    auto* r = new Router();
    r->GET("/ping", {[](Context& c) { c.String(200, "pong"); }});
    r->PUT("/echo", {[](Context& c) { c.String(200, std::to_string(c.Body().size())); }});
    return r;
  }();
  return *router;
}

TEST(ServerLimitsTest, StalledAndIdleConnectionsDoNotDelayOtherRequests) {
  Router& router = PingRouter();
  testing::TestServer server(router);
  // Sixty connections that hold a worker each: half stalled inside their headers, half idle
  // between keep-alive requests. The default cpp-httplib pool had 8 workers.
  std::vector<std::unique_ptr<RawSocket>> holders;
  for (int i = 0; i < 60; ++i) {
    auto s = std::make_unique<RawSocket>(server.port());
    ASSERT_TRUE(s->connected());
    if (i % 2 == 0) {
      ASSERT_TRUE(s->Send("GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: a"));
    } else {
      ASSERT_TRUE(s->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    holders.push_back(std::move(s));
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    auto res = server.Client().Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "pong");
  }
  // Below the keep-alive limit (5 s), the first that would free a worker for them otherwise,
  // with room for a busy machine: held back, these requests would wait many such rounds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ServerLimitsTest, BodyOnABodilessMethodIsRefusedUnread) {
  testing::TestServer server(PingRouter());
  RawSocket s(server.port());
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.Send("GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nabc"));
  bool closed = false;
  std::string reply = s.ReadUntilClosed(5s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_NE(reply.find("request body too large"), std::string::npos) << reply;
  EXPECT_TRUE(closed) << "the unread body must not be parsed as the next request";

  // A small body on GET is still read and ignored.
  RawSocket small(server.port());
  ASSERT_TRUE(small.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"));
  reply = small.ReadUntilClosed(5s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
}

TEST(ServerLimitsTest, OverlongRequestLineAndHeaderAreRefused) {
  testing::TestServer server(PingRouter());
  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"GET /ping?q=" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    RawSocket s(server.port());
    ASSERT_TRUE(s.Send(c.request));
    std::string reply = s.ReadUntilClosed(5s);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 80);
  }
  EXPECT_EQ(server.Client().Get("/ping")->body, "pong");
}

}  // namespace
}  // namespace semsearch::http
