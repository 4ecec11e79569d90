/*
 * Drives CurlClient against a FakeServer on loopback and checks what each side sees: statuses,
 * reason phrases, headers, bodies, the error kinds and messages for timeouts, refusals,
 * cancellation and refused schemes, and streaming in both directions. Handlers run on server
 * threads and hand what they received to the test through Record/LastSeen under mu_. Handlers that
 * play a stalled server block in HoldUntilReleased until the test calls Release, or until a minute
 * has passed. TearDown calls Release before stopping the server so that such a handler is never
 * left waiting.
 */
#include "http/curl_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "http/testing/closed_port.h"
#include "http/testing/fake_server.h"

namespace semsearch::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class CurlClientTest : public ::testing::Test {
 protected:
  // What the last request looked like on the server side.
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
  };

  // Called from a server thread while the test thread may call LastSeen, so the whole copy happens
  // under mu_. Each call overwrites the previous request.
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.method = req.method;
    seen_.path = req.path;
    seen_.body = req.body;
    seen_.headers = req.headers;
  }
  // Returns a copy taken under the lock, so the caller can read it without holding mu_.
  Seen LastSeen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // For handlers that play a server that does not answer: returns once the test has its result
  // (Release) or, as a guard against a hang, after a minute.
  void HoldUntilReleased() {
    // A fixed deadline, so a test that never calls Release still ends, after at most 60 s.
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (!released_ && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(5ms);
  }
  // released_ is atomic because the server thread polls it every 5 ms while the test thread sets
  // it.
  void Release() { released_ = true; }

  // Release comes before Stop, so a handler still in HoldUntilReleased returns at its next 5 ms
  // check instead of holding the server for the rest of its minute.
  void TearDown() override {
    // Handlers may still run for a request the client gave up on; they use the fields below.
    Release();
    server_.Stop();
  }

  CurlClient client_;
  testing::FakeServer server_;
  std::atomic<bool> released_{false};
  std::mutex mu_;  // guards seen_
  Seen seen_;
};

// The lookup with "x-answer" for the header sent as "X-Answer" shows that Response::Header ignores
// case. The last check shows that no Expect header reaches the server.
TEST_F(CurlClientTest, PostSendsBodyAndHeadersAndReturnsStatusAndBody) {
  server_->Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.status = 201;
    res.set_header("X-Answer", "42");
    res.set_content("{\"ok\":true}", "application/json");
  });
  server_.Start();

  auto res = client_.Do(Request::Post(server_.Url("/v1/embeddings"), "{\"input\":[\"a\"]}",
                                      {{"Content-Type", "application/json"},
                                       {"Authorization", "Bearer sk-1234"}}));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  // status_text is the code followed by the reason phrase, not the code alone.
  EXPECT_EQ(res->status_text, "201 Created");
  EXPECT_EQ(res->body, "{\"ok\":true}");
  EXPECT_EQ(res->Header("x-answer"), "42");

  Seen seen = LastSeen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/embeddings");
  EXPECT_EQ(seen.body, "{\"input\":[\"a\"]}");
  auto header = [&](const char* name) {
    auto it = seen.headers.find(name);
    return it == seen.headers.end() ? std::string("<absent>") : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Authorization"), "Bearer sk-1234");
  EXPECT_EQ(header("Expect"), "<absent>");
}

TEST_F(CurlClientTest, StatusTextCarriesTheReasonPhrase) {
  // The route is a regular expression, and req.matches[1] is the captured digits. For
  // "/status/404" the handler replies 404 with the body "body 404".
  server_->Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("body " + std::string(req.matches[1]), "text/plain");
  });
  server_.Start();
  struct Case {
    int status;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {404, "404 Not Found"},
               {500, "500 Internal Server Error"},
               {503, "503 Service Unavailable"}};
  for (const auto& c : cases) {
    auto res = client_.Do(Request::Get(server_.Url("/status/" + std::to_string(c.status))));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->status_text, c.text);
    EXPECT_EQ(res->body, "body " + std::to_string(c.status));
  }
}

// The handler blocks for up to a minute. The 300 ms limit must end the request first, with an
// error of kind kTimeout.
TEST_F(CurlClientTest, TimeoutBeforeHeadersIsATimeoutError) {
  // The server answers only after the client has given up.
  server_->Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
    HoldUntilReleased();
    res.set_content("late", "text/plain");
  });
  server_.Start();
  Request req = Request::Post(server_.Url("/slow"), "{}");
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto res = client_.Do(std::move(req));
  auto took = std::chrono::steady_clock::now() - start;
  Release();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
  // The message is the method in capitalised form, the quoted URL, and then the cause, which names
  // the wait for headers.
  EXPECT_EQ(res.error().message(),
            "Post \"" + server_.Url("/slow") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // The limit ended the wait: the server would have held the request for a minute.
  EXPECT_GE(took, 250ms);  // 300 ms by curl's clock, which may round a little down
  // Far below the handler's 60 s hold, so passing shows that the limit ended the request and not
  // the server.
  EXPECT_LT(took, 30s);
}

// The timeout covers the whole exchange, not only the wait for the head. Open succeeds with status
// 200 once "first" has arrived, and ReadAll then fails when the 3 s run out.
TEST_F(CurlClientTest, TimeoutWhileReadingBodyIsATimeoutError) {
  // The head and a first piece come at once; the rest only after the client has given up.
  server_->Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
    // Chunked, so the head and the first five bytes go out before the provider blocks in
    // HoldUntilReleased.
    res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      HoldUntilReleased();
      sink.done();
      return true;
    });
  });
  server_.Start();
  Request req = Request::Get(server_.Url("/trickle"));
  // Long enough for the head to arrive on a busy machine; the body never comes within it.
  req.timeout = 3s;
  auto stream = client_.Open(std::move(req));
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ((*stream)->status(), 200);
  auto body = (*stream)->ReadAll();
  Release();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().Is(ErrorKind::kTimeout));
  EXPECT_THAT(body.error().message(), HasSubstr("Client.Timeout"));
}

// With no timeout set on the Request, a handler that takes 300 ms still completes and its body is
// returned.
TEST_F(CurlClientTest, NoTimeoutMeansWaitingAsLongAsTheServerTakes) {
  server_->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    res.set_content("done", "text/plain");
  });
  server_.Start();
  auto res = client_.Do(Request::Get(server_.Url("/slow")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "done");
}

// Nothing listens on a ClosedPort, so the connect is refused at once. That failure is
// kUnavailable, not kTimeout, and its message still carries the "Post \"<url>\": " prefix.
TEST_F(CurlClientTest, ConnectionRefusedIsATransportErrorNotATimeout) {
  testing::ClosedPort closed;
  std::string url = closed.Url("/x");
  auto res = client_.Do(Request::Post(url, "{}"));
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(res.error().Is(ErrorKind::kTimeout));
  EXPECT_TRUE(res.error().Is(ErrorKind::kUnavailable));
  EXPECT_THAT(res.error().message(), StartsWith("Post \"" + url + "\": "));
}

// Tests that connect_timeout, not the 20 s overall timeout, ends a connect that is never answered.
// The expected result is a kTimeout well under 10 s.
TEST_F(CurlClientTest, ConnectLimitEndsAConnectThatIsNeverAccepted) {
  // A listening socket whose accept queue is full: further connection attempts get no answer.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets bind pick a free port; getsockname below reads back which
  // one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Three non-blocking connects that are never accepted fill the queue of a listener with backlog
  // 0.
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  // Gives the filler handshakes time to reach the queue before the client tries to connect.
  std::this_thread::sleep_for(100ms);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  Request req = Request::Post(url, "{}");
  req.connect_timeout = 300ms;
  req.timeout = 20s;
  auto start = std::chrono::steady_clock::now();
  auto res = client_.Do(std::move(req));
  auto took = std::chrono::steady_clock::now() - start;
  // The sockets are closed only after the elapsed time is taken, so the client's connect cannot be
  // answered while it runs.
  for (int c : fillers) ::close(c);
  ::close(listener);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout)) << res.error().message();
  EXPECT_LT(took, 10s);
}

TEST_F(CurlClientTest, LargeBodyIsStreamedThroughReadAndGetStream) {
  // 5 << 20 is 5,242,880 bytes. With a 4096-byte buffer, Read needs at least 1280 calls, so more
  // than 100 reads shows that the body came in pieces rather than as one block.
  const std::string big(5 << 20, 'x');
  server_->Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server_.Start();

  auto stream = client_.Open(Request::Get(server_.Url("/big")));
  ASSERT_TRUE(stream.ok());
  size_t total = 0, reads = 0;
  char buf[4096];
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    total += *n;
    ++reads;
  }
  EXPECT_EQ(total, big.size());
  EXPECT_GT(reads, 100u);

  int status = 0;
  size_t streamed = 0;
  // GetStream calls the first callback once with the opened stream (status and headers), then
  // calls the second for each piece of the body. The pieces must add up to the full size.
  Status st = client_.GetStream(
      Request::Get(server_.Url("/big")),
      [&](const ResponseStream& s) {
        status = s.status();
        return OkStatus();
      },
      [&](std::string_view chunk) {
        streamed += chunk.size();
        return OkStatus();
      });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(streamed, big.size());
}

// The first sink call fails, and GetStream must stop there: the count stays at 1 for a 1 MiB body.
// The sink's own message is returned unchanged, without the method and URL prefix.
TEST_F(CurlClientTest, SinkErrorStopsTheCopy) {
  server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'y'), "application/octet-stream");
  });
  server_.Start();
  int calls = 0;
  Status st = client_.GetStream(Request::Get(server_.Url("/big")), nullptr,
                                [&](std::string_view) -> Status {
                                  ++calls;
                                  return Error("client went away");
                                });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "client went away");
  EXPECT_EQ(calls, 1);
}

// body_source is pulled for up to len bytes at a time and ends the body by returning 0 once
// produced reaches total. Byte i is 'a' + i % 26. For total = 3 << 20 = 3,145,728, the last byte
// is at index 3,145,727, which leaves remainder 13, so it is 'n'.
TEST_F(CurlClientTest, StreamedRequestBodyArrivesWhole) {
  server_->Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  server_.Start();
  const size_t total = 3 << 20;
  size_t produced = 0;
  size_t max_chunk = 0;
  Request req;
  req.method = "POST";
  req.url = server_.Url("/upload");
  req.headers = {{"Content-Type", "application/octet-stream"}};
  req.body_source = [&](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min(len, total - produced);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (produced + i) % 26);
    produced += n;
    max_chunk = std::max(max_chunk, n);
    return n;
  };
  auto res = client_.Do(std::move(req));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, std::to_string(total));
  Seen seen = LastSeen();
  ASSERT_EQ(seen.body.size(), total);
  EXPECT_EQ(seen.body.substr(0, 3), "abc");
  EXPECT_EQ(seen.body[total - 1], static_cast<char>('a' + (total - 1) % 26));
  // The body was pulled in pieces, never produced as one block.
  EXPECT_LT(max_chunk, total);
}

// The source yields "abc" on the first call and fails on the second. The request fails, and the
// message is the source's text behind the "Post \"<url>\": " prefix.
TEST_F(CurlClientTest, BodySourceErrorFailsTheSendWithItsText) {
  server_->Post("/upload", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server_.Start();
  Request req;
  req.method = "POST";
  req.url = server_.Url("/upload");
  int calls = 0;
  req.body_source = [&](char* buf, size_t len) -> Result<size_t> {
    if (++calls == 1) {
      std::memcpy(buf, "abc", 3);
      return size_t{3};
    }
    return Error("failed to open file: open /nope: no such file or directory");
  };
  auto res = client_.Do(std::move(req));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Post \"" + server_.Url("/upload") +
                                       "\": failed to open file: open /nope: no such file or "
                                       "directory");
}

// The cancelled predicate starts returning true 100 ms after start. The client must notice this
// while the server is still holding the request, and report "context canceled".
TEST_F(CurlClientTest, CancelledRequestStops) {
  // The server answers only after the client has given up.
  server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    HoldUntilReleased();
    res.set_content("late", "text/plain");
  });
  server_.Start();
  auto start = std::chrono::steady_clock::now();
  Request req = Request::Get(server_.Url("/slow"));
  req.cancelled = [start] { return std::chrono::steady_clock::now() - start > 100ms; };
  auto res = client_.Do(std::move(req));
  const auto took = std::chrono::steady_clock::now() - start;
  Release();
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("context canceled"));
  // Ended by the cancellation, not by the server's answer a minute later.
  EXPECT_LT(took, 30s);
}

// set_redirect answers /old with a redirect to the relative path /new. The client follows it and
// returns the final 200, not the redirect.
TEST_F(CurlClientTest, RedirectsAreFollowedOverHttp) {
  server_->Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new");
  });
  server_->Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved here", "text/plain");
  });
  server_.Start();
  auto res = client_.Do(Request::Get(server_.Url("/old")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "moved here");
}

// Only http and https are spoken, directly and after a redirect.
TEST_F(CurlClientTest, OtherSchemesAreRefused) {
  // The directory name carries the process id, so parallel test processes do not share the file.
  auto dir = std::filesystem::temp_directory_path() / ("curl-scheme-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string secret_path = (dir / "secret.txt").string();
  std::ofstream(secret_path) << "top secret";
  server_->Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file://" + secret_path);
  });
  // ftp is among curl's default redirect protocols; it must be refused here too.
  server_->Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1:1/x");
  });
  server_.Start();

  // These five URLs are the file, ftp and gopher schemes used directly, and redirects to file and
  // ftp. Each must fail with the method and quoted original URL as prefix, and the file's text
  // must never appear in the message.
  for (const std::string& url : std::vector<std::string>{"file://" + secret_path, "ftp://127.0.0.1/x",
                                 "gopher://127.0.0.1/x", server_.Url("/to-file"), server_.Url("/to-ftp")}) {
    SCOPED_TRACE(url);
    auto res = client_.Do(Request::Get(url));
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().message(), StartsWith("Get \"" + url + "\": "));
    EXPECT_THAT(res.error().message(), ::testing::Not(HasSubstr("top secret")));
  }
  auto direct = client_.Do(Request::Get("file://" + secret_path));
  ASSERT_FALSE(direct.ok());
  EXPECT_THAT(direct.error().message(), HasSubstr("unsupported protocol scheme \"file\""));
  auto ftp = client_.Do(Request::Get(server_.Url("/to-ftp")));
  ASSERT_FALSE(ftp.ok());
  EXPECT_THAT(ftp.error().message(), HasSubstr("ftp"));
  EXPECT_THAT(ftp.error().message(), ::testing::Not(HasSubstr("connect")));
  std::filesystem::remove_all(dir);
}

// MakeBufferedStream wraps an already complete Response as a ResponseStream. status_text is
// derived from the status (503 gives "503 Service Unavailable"), and ReadAll returns the stored
// body.
TEST(BufferedStreamTest, ReplaysAResponse) {
  Response r;
  r.status = 503;
  r.body = "busy";
  auto s = MakeBufferedStream(r);
  EXPECT_EQ(s->status_text(), "503 Service Unavailable");
  auto body = s->ReadAll();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "busy");
}

}  // namespace
}  // namespace semsearch::http
