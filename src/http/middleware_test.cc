/*
 * Exercises the global middlewares and AuthMiddleware through a real router served by a test
 * server. The fixture registers routes that expose what each middleware leaves behind. Each test
 * sends requests, then checks the status, body and headers, and searches the text the request
 * logger wrote. The logger writes into a temporary file instead of stdout, so a test can read its
 * log lines after its requests return.
 */
#include "http/middleware.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "http/errors.h"
#include "http/testing/test_server.h"

namespace semsearch::http {
namespace {

// Collects the request log in a temporary file.
class LogFile {
 public:
  // std::tmpfile gives an anonymous file that is deleted once it is closed, so nothing is left on
  // disk.
  LogFile() : file_(std::tmpfile()) {}
  ~LogFile() { std::fclose(file_); }
  std::FILE* get() { return file_; }
  // Flushes first so lines still buffered by the logger are read. The read stops at end of file,
  // which leaves the position at the end, so later log lines are appended after it.
  std::string Text() {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  std::FILE* file_;
};

class MiddlewareTest : public ::testing::Test {
 protected:
  MiddlewareTest() {
    router_.Use(RequestLogger(log_.get()));
    router_.Use(Recovery());
    router_.Use(Cors());
    // The group's AuthMiddleware comes before each of its routes' handlers, so the handler sees
    // the uid and home it stored.
    auto user = router_.Group("/user", {AuthMiddleware("/kstapp/run/mnt/home/")});
    user.GET("/whoami", {[](Context& c) {
               c.String(200, c.GetString(kUidKey) + " " + c.GetString(kUserHomeKey));
             }});
    auto embedding = router_.Group("/embedding", {AuthMiddleware("/kstapp/run/mnt/home/")});
    // SkipRequestLogMiddleware comes after the group's AuthMiddleware, so a request that auth
    // refuses never reaches it and is still logged.
    embedding.GET("/progress", {SkipRequestLogMiddleware, [](Context& c) { c.String(200, "{}"); }});
    router_.GET("/boom", {[](Context& c) -> void { throw std::runtime_error("handler failed"); }});
    // Err400 ends the chain, so the second handler never replaces the JSON error body.
    router_.GET("/json-error", {[](Context& c) { Err400(c, Error("invalid path argument.")); },
                                [](Context& c) { c.String(200, "never"); }});
    router_.GET("/text-error", {[](Context& c) { Err400Text(c, Error("upload failed")); }});
    router_.GET("/plain", {[](Context& c) { c.String(200, "plain"); }});
    server_ = std::make_unique<testing::TestServer>(router_);
  }

  LogFile log_;
  Router router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(MiddlewareTest, AuthStoresUserAndHome) {
  // The header name is matched regardless of case, so its lowercase form is accepted.
  auto res = server_->Client().Get("/user/whoami", {{"x-zq-user-id", "alice"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "alice /kstapp/run/mnt/home/alice");
}

TEST_F(MiddlewareTest, AuthRefusesMissingAndUnsafeIds) {
  // The empty entry sends no header at all. The others are present but are not a single safe path
  // element.
  for (const char* id : {"", "..", ".", "a/b", "../bob"}) {
    httplib::Headers headers;
    if (*id != '\0') headers.emplace("X-Zq-User-Id", id);
    auto res = server_->Client().Get("/user/whoami", headers);
    ASSERT_TRUE(res) << id;
    EXPECT_EQ(res->status, 401) << id;
    EXPECT_EQ(res->body, "") << id;
  }
  // Only the missing-header case has an empty uid, so this line comes from it. The refusal appears
  // as an error attached to the request's log line.
  EXPECT_NE(log_.Text().find("Error #01: auth failed. with uid: \n"), std::string::npos) << log_.Text();
}

TEST_F(MiddlewareTest, ProgressIsNotLoggedUnlessRefused) {
  auto client = server_->Client();
  ASSERT_EQ(client.Get("/embedding/progress", {{"X-Zq-User-Id", "alice"}})->status, 200);
  EXPECT_EQ(log_.Text().find("/embedding/progress"), std::string::npos);
  // Without the header the request is refused before the skip marker is set, so its line appears
  // with status 401.
  ASSERT_EQ(client.Get("/embedding/progress")->status, 401);
  EXPECT_NE(log_.Text().find("| 401 |"), std::string::npos) << log_.Text();
  EXPECT_NE(log_.Text().find("\"/embedding/progress\""), std::string::npos);
}

TEST_F(MiddlewareTest, RecoveryAnswers500AndKeepsServing) {
  auto client = server_->Client();
  // The handler's exception must come back as an empty 500, and the next request on the same
  // client must still be served.
  auto res = client.Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(client.Get("/plain")->body, "plain");
  EXPECT_NE(log_.Text().find("| 500 |"), std::string::npos);
}

TEST_F(MiddlewareTest, ErrorReplies) {
  auto client = server_->Client();
  auto json = client.Get("/json-error");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 400);
  EXPECT_EQ(json->body, "{\"err\":\"invalid path argument.\"}");
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto text = client.Get("/text-error");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 400);
  EXPECT_EQ(text->body, "upload failed");
  EXPECT_EQ(text->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(MiddlewareTest, CorsCases) {
  auto client = server_->Client();
  // The server's own address, used to build same-origin Origin values under both schemes.
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    const char* method;
    std::string origin;
    const char* path;
    int status;
    bool credentials, methods;
  };
  // Origins naming the server itself, under http or https, get no CORS headers. A foreign origin
  // gets Allow-Origin and Allow-Credentials. An OPTIONS preflight also gets the methods and
  // headers lists and a 204, even for a path no route matches.
  const Case cases[] = {
      {"GET", "", "/plain", 200, false, false},
      {"GET", "http://" + host, "/plain", 200, false, false},
      {"GET", "https://" + host, "/plain", 200, false, false},
      {"GET", "http://example.com", "/plain", 200, true, false},
      {"OPTIONS", "http://example.com", "/no/such/route", 204, true, true},
      {"OPTIONS", "http://example.com", "/user/whoami", 204, true, true},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.origin;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.origin;
    EXPECT_EQ(res->has_header("Access-Control-Allow-Credentials"), c.credentials) << c.origin;
    // Allow-Origin appears exactly when Allow-Credentials does, so both share one expectation.
    EXPECT_EQ(res->has_header("Access-Control-Allow-Origin"), c.credentials) << c.origin;
    EXPECT_EQ(res->has_header("Access-Control-Allow-Methods"), c.methods) << c.origin;
    EXPECT_EQ(res->has_header("Access-Control-Allow-Headers"), c.methods) << c.origin;
    if (c.methods) {
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "*");
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(res->body, "");
    }
  }
}

}  // namespace
}  // namespace semsearch::http
