/*
 * Runs VideoManager end to end: a real router with AuthMiddleware serves the route, and a local
 * fake service plays video-RAG, recording what it receives and answering with a settable status
 * and body. The fixture builds a temporary tree with homes for alice and bob, an external mount
 * and two links out of alice's home. Serve then wires the manager to a chosen service address. The
 * tests cover refused requests, the forwarded body, status relaying, an unreachable service and
 * streaming of the answer.
 */
#include "media/video.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/temp_dir.h"
#include "http/curl_client.h"
#include "http/middleware.h"
#include "http/testing/closed_port.h"
#include "http/testing/fake_server.h"
#include "http/testing/test_server.h"

namespace semsearch::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the stand-in video service received.
struct Seen {
  // Guards the fields below: the fake service's handler writes them on its server thread while the
  // test reads them.
  std::mutex mu;
  int calls = 0;
  std::string body;
  std::string content_type;
};

class VideoSubtitleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << root_.status().error().message();
    homes_ = root_.path() + "/home";
    mount_ = root_.path() + "/media";
    home_ = homes_ + "/alice";
    fs::create_directories(home_ + "/videos/sub");
    fs::create_directories(homes_ + "/bob");
    fs::create_directories(mount_);
    std::ofstream(home_ + "/videos/a.mp4") << "video";
    std::ofstream(home_ + "/videos/a<b>&c.mp4") << "video";
    std::ofstream(homes_ + "/bob/v.mp4") << "video";
    std::ofstream(mount_ + "/ext.mp4") << "video";
    // A link from the home to a file outside both the home and the mount; requests through it must
    // be refused.
    fs::create_symlink("/etc/passwd", home_ + "/escape.mp4");
    // A link into the external mount, which the manager is given as an allowed place, so requests
    // through it must succeed.
    fs::create_symlink(mount_ + "/ext.mp4", home_ + "/ext.mp4");

    // The handler reads answer_status_ and answer_body_ on every call, so a test may change the
    // status after Serve; answer_status_ is atomic because the test thread writes it between
    // requests.
    video_->Post("/get_video_subtitle", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(seen_.mu);
      ++seen_.calls;
      seen_.body = req.body;
      seen_.content_type = req.get_header_value("Content-Type");
      res.status = answer_status_;
      res.set_header("X-From-Video", "yes");
      res.set_content(answer_body_, "application/x-subrip");
    });
    video_.Start();
  }
  // The router's server is torn down first, so it stops before the service it forwards to and
  // before the temporary tree is removed.
  void TearDown() override {
    server_.reset();
    video_.Stop();
    EXPECT_TRUE(root_.Remove().ok());
  }

  void Serve(const std::string& video_address) {
    Settings settings;
    settings.video_rag_address = video_address;
    settings.external_mount_dir = mount_;
    manager_ = std::make_unique<VideoManager>(settings, http::CurlClient::Instance());
    // With the X-Zq-User-Id header that Post sends, forwarded paths land under homes_/alice, as
    // the expectations below show.
    manager_->Register(router_.Group("/video", {http::AuthMiddleware(homes_)}));
    server_ = std::make_unique<http::testing::TestServer>(router_);
  }
  httplib::Result Post(const std::string& body) {
    return server_->Client().Post("/video/get_video_subtitle", {{"X-Zq-User-Id", "alice"}}, body,
                                  "application/json");
  }

  TempDir root_{"media-video-"};
  std::string homes_, mount_, home_;
  http::testing::FakeServer video_;
  Seen seen_;
  std::atomic<int> answer_status_{200};
  std::string answer_body_ = "1\n00:00:01,000 --> 00:00:02,000\nhello\n";
  http::Router router_;
  std::unique_ptr<VideoManager> manager_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(VideoSubtitleTest, RefusedRequestsNeverReachTheVideoService) {
  Serve(video_.Address());
  const std::string required =
      R"({"err":"Key: 'GetVideoSubtitleReq.Path' Error:Field validation for 'Path' failed on the 'required' tag"})";
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"{}", required},
      {R"({"path":"","format":"srt"})", required},
      {R"({"path":5})",
       R"({"err":"json: cannot unmarshal number into Go struct field GetVideoSubtitleReq.path of type string"})"},
      {"", R"({"err":"EOF"})"},
      {R"({"path":"../bob/v.mp4"})", R"({"err":"file is not found"})"},
      {R"({"path":"videos/../../bob/v.mp4"})", R"({"err":"file is not found"})"},
      {R"({"path":"videos/sub"})", R"({"err":"file is not found"})"},
      {R"({"path":"videos"})", R"({"err":"file is not found"})"},
      {R"({"path":"."})", R"({"err":"file is not found"})"},
      {R"({"path":"videos/missing.mp4"})", R"({"err":"file is not found"})"},
      {R"({"path":"escape.mp4"})", R"({"err":"file is not found"})"},
  };
  logging::Capture logs;
  for (const auto& c : cases) {
    auto res = Post(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->body, c.want) << c.body;
  }
  // Validation and the path check answer every case before any call is made.
  EXPECT_EQ(seen_.calls, 0);
  // Both bob cases join to the same path outside alice's home, so that path is logged twice; the
  // directory case logs its own full path once.
  EXPECT_EQ(logs.Count("file is not exist path=" + homes_ + "/bob/v.mp4"), 2);
  EXPECT_EQ(logs.Count("file is not exist path=" + home_ + "/videos/sub"), 1);
}

TEST_F(VideoSubtitleTest, SendsTheFullPathAndDefaultsOnward) {
  Serve(video_.Address());
  struct Case {
    std::string body;
    std::string want_onward;
  };
  const Case cases[] = {
      {R"({"path":"videos/a.mp4"})",
       R"({"path":")" + home_ + R"(/videos/a.mp4","lang_code":"","format":"srt"})" "\n"},
      {R"({"format":"vtt","lang_code":"zh","path":"/videos/a.mp4"})",
       R"({"path":")" + home_ + R"(/videos/a.mp4","lang_code":"zh","format":"vtt"})" "\n"},
      {R"({"path":"videos/a<b>&c.mp4","lang_code":"<en>"})",
       R"({"path":")" + home_ +
           R"(/videos/a\u003cb\u003e\u0026c.mp4","lang_code":"\u003cen\u003e","format":"srt"})" "\n"},
      {R"({"path":"ext.mp4"})",
       R"({"path":")" + home_ + R"(/ext.mp4","lang_code":"","format":"srt"})" "\n"},
  };
  for (const auto& c : cases) {
    auto res = Post(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, answer_body_);
    std::lock_guard<std::mutex> lock(seen_.mu);
    EXPECT_EQ(seen_.body, c.want_onward);
    EXPECT_EQ(seen_.content_type, "application/json");
  }
}

TEST_F(VideoSubtitleTest, TheServicesErrorStatusReachesTheCallerWithItsBody) {
  struct Case {
    int service_status;
    int want_status;
  };
  // A status of 400 or more is relayed as is and anything lower becomes 200 (201 gives 200). The
  // error body passes unchanged, and the service's X-From-Video header never reaches the caller.
  const Case cases[] = {{200, 200}, {201, 200}, {404, 404}, {500, 500}, {503, 503}};
  answer_body_ = R"({"detail":"decoder crashed"})";
  Serve(video_.Address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service_status);
    answer_status_ = c.service_status;
    auto res = Post(R"({"path":"videos/a.mp4"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_EQ(res->body, answer_body_);
    EXPECT_FALSE(res->has_header("X-From-Video"));
  }
}

TEST_F(VideoSubtitleTest, UnreachableServiceGives400WithTheError) {
  // Nothing listens there.
  http::testing::ClosedPort closed;
  // The connection fails before any answer, so the handler reports the client's error with 400 and
  // logs the URL once.
  const std::string address = closed.Address();
  Serve(address);
  logging::Capture logs;
  auto res = Post(R"({"path":"videos/a.mp4"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  const std::string url = "http://" + address + "/get_video_subtitle";
  EXPECT_TRUE(res->body.starts_with(R"({"err":"Post \")" + url + R"(\": )")) << res->body;
  EXPECT_EQ(logs.Count("get video subtitle error url=" + url), 1) << logs.Text();
}

TEST_F(VideoSubtitleTest, AnswerIsPassedOnAsItArrives) {
  // The service sends a first part and holds the rest until the caller has seen that part.
  std::atomic<bool> caller_saw_first{false};
  http::testing::FakeServer slow;
  slow->Post("/get_video_subtitle", [&](const httplib::Request&, httplib::Response& res) {
    // Shared across the provider's calls, so the first call writes the first part and every later
    // call waits, then ends the stream.
    auto step = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/plain", [&, step](size_t, httplib::DataSink& sink) {
      if (*step == 0) {
        ++*step;
        return sink.write("first-part;", 11);
      }
      // (The limit only guards against a hang.)
      for (int i = 0; i < 6000 && !caller_saw_first; ++i) std::this_thread::sleep_for(10ms);
      sink.write(caller_saw_first ? "second-part" : "too-late", caller_saw_first ? 11 : 8);
      sink.done();
      return true;
    });
  });
  slow.Start();
  Serve(slow.Address());
  std::string got;
  httplib::Client raw("127.0.0.1", server_->port());
  httplib::Headers headers = {{"X-Zq-User-Id", "alice"}};
  std::string body = R"({"path":"videos/a.mp4"})";
  httplib::Request post;
  post.method = "POST";
  post.path = "/video/get_video_subtitle";
  post.headers = headers;
  post.body = body;
  post.set_header("Content-Type", "application/json");
  // Sets caller_saw_first once the first part arrives. The service holds back its second part
  // until then, so the body can only read first-part;second-part if the relay passed the first
  // part on before the service finished.
  post.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    got.append(data, len);
    if (got.find("first-part;") != std::string::npos) caller_saw_first = true;
    return true;
  };
  auto streamed_res = raw.send(post);
  ASSERT_TRUE(streamed_res);
  EXPECT_EQ(streamed_res->status, 200);
  EXPECT_EQ(got, "first-part;second-part");
  // slow is local to this test, so the router's server, which forwards to it, is stopped before
  // it.
  server_.reset();
  slow.Stop();
}

}  // namespace
}  // namespace semsearch::media
