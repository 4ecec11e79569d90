/*
 * Checks BodyLimit and the default limit of Context::Body() through a real test server. AddEcho
 * installs three routes: /limited with a 100-byte limit, whose handler reports the size it read;
 * /limited-multipart with a 1000-byte limit, whose handler streams the body itself; and /default,
 * which has no middleware. The tests send fixed, chunked, raw-socket and multipart bodies and
 * check the status, the reply text and whether the connection is closed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "http/body_limit.h"
#include "http/router.h"
#include "http/testing/raw_socket.h"
#include "http/testing/test_server.h"

namespace semsearch::http {
namespace {

using namespace std::chrono_literals;

// Routes that answer the size of the body their handler saw.
Router& AddEcho(Router& router) {
  auto limited = router.Group("/limited", {BodyLimit(100)});
  auto echo = [](Context& c) {
    const size_t size = c.Body().size();
    // Reports the size the handler saw, plus " too large" if Body() refused the body.
    c.String(200, std::to_string(size) + (BodyTooLarge(c) ? " too large" : ""));
  };
  limited.POST("/echo", {echo});
  auto multipart = router.Group("/limited-multipart", {BodyLimit(1000)});
  // The bytes are counted through content_reader, which only works because the middleware left
  // this body unread.
  multipart.POST("/count", {[](Context& c) {
                 // The handler streams multipart bodies itself; the middleware left it unread.
                 size_t total = 0;
                 (*c.content_reader())(
                     [](const httplib::MultipartFormData&) { return true; },
                     [&](const char*, size_t n) {
                       total += n;
                       return true;
                     });
                 c.String(200, std::to_string(total));
               }});
  router.POST("/default", {echo});
  return router;
}

// A server with the echo routes, one per test.
class BodyLimitTest : public ::testing::Test {
 protected:
  Router router_;
  // router_ is declared first and so is built first; AddEcho fills it before the server is
  // constructed around it.
  testing::TestServer server_{AddEcho(router_)};  // the routes are in place before it serves
};

TEST_F(BodyLimitTest, BodiesUpToTheLimitPassAndLongerOnesAre413BeforeTheHandler) {
  auto client = server_.Client();

  // Exactly 100 bytes passes: only a body longer than the limit is refused.
  auto ok = client.Post("/limited/echo", std::string(100, 'x'), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "100");

  // One byte over the limit: the middleware answers 413 and the echo handler never runs.
  auto big = client.Post("/limited/echo", std::string(101, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(nlohmann::json::parse(big->body)["err"], "request body too large: limit 100 bytes");
  // The body is not kept, so the server closes the connection after its reply.
  EXPECT_EQ(big->get_header_value("Connection"), "close");

  // A chunked body declares no length: it is counted while read.
  auto chunked = client.Post(
      "/limited/echo",
      [](size_t offset, httplib::DataSink& sink) {
        // Twenty parts of 50 bytes, 1000 in all, and no Content-Length, so the limit is only hit
        // while the body is being read.
        if (offset >= 1000) {
          sink.done();
          return true;
        }
        std::string part(50, 'y');
        return sink.write(part.data(), part.size());
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
}

TEST_F(BodyLimitTest, DeclaredLengthBeyondTheLimitIsRefusedWithoutReadingTheBody) {
  testing::RawSocket s(server_.port());
  // The request declares 50000000 bytes but sends only five, so a 413 can only come back if the
  // server did not wait for the rest.
  ASSERT_TRUE(s.Send("POST /limited/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 50000000\r\n\r\n{\"a\":"));
  bool closed = false;
  // Waits up to five seconds and sets `closed` when the server drops the connection.
  std::string reply = s.ReadUntilClosed(5s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_TRUE(closed);
}

TEST_F(BodyLimitTest, MultipartBodiesAreLeftToTheirHandlerUnlessTheirDeclaredLengthIsTooLarge) {
  // A 60-byte field keeps the whole multipart body, boundaries included, under the 1000-byte
  // limit.
  httplib::MultipartFormDataItems items = {{"field", std::string(60, 'v'), "", ""}};
  auto res = server_.Client().Post("/limited-multipart/count", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "60");

  // A 2000-byte field pushes the declared length past 1000, so the middleware refuses it before
  // the handler runs.
  httplib::MultipartFormDataItems large = {{"field", std::string(2000, 'v'), "", ""}};
  res = server_.Client().Post("/limited-multipart/count", large);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST_F(BodyLimitTest, WithoutTheMiddlewareBodyStillStopsAtTheDefaultLimit) {
  // One byte more than the default limit: Body() comes back empty and marked, while the handler
  // still answers 200.
  auto res = server_.Client().Post("/default", std::string(kDefaultBodyLimit + 1, 'z'),
                                  "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "0 too large");
  // A body well under the default comes through whole.
  res = server_.Client().Post("/default", std::string(1000, 'z'), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "1000");
}

}  // namespace
}  // namespace semsearch::http
