#include "http/limited_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/testing/raw_socket.h"

namespace semsearch::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawSocket;

// A LimitedServer with a short header deadline, serving on a free loopback port.
class ShortDeadlineServer {
 public:
  explicit ShortDeadlineServer(std::chrono::milliseconds header_deadline) {
    router_.GET("/ping", {[](Context& c) { c.String(200, "pong"); }});
    router_.PUT("/echo", {[](Context& c) { c.String(200, std::to_string(c.Body().size())); }});
    ServerLimits limits;
    limits.header_deadline = header_deadline;
    server_ = std::make_unique<LimitedServer>(limits);
    router_.Mount(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(2ms);
  }
  ~ShortDeadlineServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Router router_;
  std::unique_ptr<LimitedServer> server_;
  int port_ = 0;
  std::thread thread_;
};

struct Trickled {
  bool closed = false;
  std::chrono::milliseconds after{0};  // from the first byte to the close
  std::string reply;
};

// Sends `head` then `rest` one byte every `every` until the server closes the connection or
// `limit` passes.
Trickled Trickle(int port, const std::string& head, const std::string& rest,
                 std::chrono::milliseconds every, std::chrono::milliseconds limit) {
  RawSocket s(port);
  Trickled t;
  const auto start = Clock::now();
  if (!s.connected() || !s.Send(head)) return t;
  for (size_t i = 0; Clock::now() - start < limit; ++i) {
    if (i < rest.size()) (void)s.Send(rest.substr(i, 1));
    t.reply += s.ReadUntilClosed(every, &t.closed);
    if (t.closed) break;
  }
  t.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return t;
}

TEST(LimitedServerTest, SlowHeaderSendersAreClosedAtTheDeadlineWhileOthersAreServed) {
  constexpr auto kDeadline = 2s;
  ShortDeadlineServer server(kDeadline);
  // Each sender keeps every single read well inside the 10 s read limit, but would need a
  // minute for its headers.
  const std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  const std::string rest = "X-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  constexpr int kSenders = 6;
  std::vector<Trickled> results(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] { results[i] = Trickle(server.port(), head, rest, 300ms, 15s); });
  }
  // Meanwhile a plain request is answered at once.
  std::this_thread::sleep_for(500ms);
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(5, 0);
  const auto asked = Clock::now();
  auto res = client.Get("/ping");
  const auto answered = Clock::now() - asked;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  EXPECT_LT(answered, 1500ms);
  for (auto& t : senders) t.join();
  for (const Trickled& t : results) {
    EXPECT_TRUE(t.closed);
    EXPECT_GE(t.after, kDeadline - 100ms);
    EXPECT_LT(t.after, kDeadline + 3s);
    if (!t.reply.empty()) {
      EXPECT_EQ(t.reply.rfind("HTTP/1.1 408", 0), 0u) << "[" << t.reply << "]";
    }
  }
}

TEST(LimitedServerTest, SlowBodyKeepsOnlyThePerReadLimit) {
  ShortDeadlineServer server(1s);
  const std::string body(12, 'b');
  const std::string head = "PUT /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  // Twelve bytes at 250 ms each: three times the header deadline.
  Trickled t = Trickle(server.port(), head, body, 250ms, 15s);
  EXPECT_TRUE(t.closed);
  EXPECT_GE(t.after, 2500ms);
  EXPECT_EQ(t.reply.rfind("HTTP/1.1 200", 0), 0u) << t.reply;
  EXPECT_EQ(t.reply.substr(t.reply.size() - 2), "12") << t.reply;
}

TEST(LimitedServerTest, DeadlineRunsFromEachRequestsFirstByte) {
  ShortDeadlineServer server(1s);
  RawSocket s(server.port());
  ASSERT_TRUE(s.connected());
  // Two requests in one send: both answered from the bytes read ahead.
  ASSERT_TRUE(s.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string replies = s.ReadUntilClosed(1500ms);
  size_t first = replies.find("pong");
  ASSERT_NE(first, std::string::npos) << replies;
  EXPECT_NE(replies.find("pong", first + 4), std::string::npos) << replies;
  // Idle on the kept-alive connection for longer than the deadline, then a whole request.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(s.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string last = s.ReadUntilClosed(5s, &closed);
  EXPECT_EQ(last.rfind("HTTP/1.1 200", 0), 0u) << last;
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace semsearch::http
