/*
 * Runs the transcription route end to end: an AudioManager is served on a TestServer, one
 * FakeServer offers audio paths that succeed, fail, redirect, stall, break off or never end, and
 * another stands in for the speech service, recording each multipart upload and answering by a
 * mode string. The tests check field defaults and order, the exact 400 texts, the upload time
 * limit, log redaction, cancellation when the caller disconnects, and how the speech URL follows
 * the environment.
 */
#include "media/audio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "http/curl_client.h"
#include "http/testing/closed_port.h"
#include "http/testing/fake_server.h"
#include "http/testing/test_server.h"

namespace semsearch::media {
namespace {

using namespace std::chrono_literals;

// One multipart part as the fake speech service received it; an empty filename marks a text field.
struct Part {
  std::string name, filename, content_type, body;
};

// Deterministic bytes that vary with position, zeros included, so a dropped, repeated or reordered
// byte changes the comparison.
std::string Audio(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return data;
}

class TranscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this path counts downloads; the other paths leave `downloads_` alone, which the refusal
    // cases' expected counts rely on.
    download_->Get("/audio.mp3", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content(audio_, "audio/mpeg");
    });
    download_->Get("/missing.mp3", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such audio", "text/plain");
    });
    download_->Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      // Redirects to a file URL, which the download must not follow.
      res.set_redirect("file:///etc/passwd");
    });
    download_->Get("/stalls.mp3", [this](const httplib::Request&, httplib::Response& res) {
      // Sends nine bytes, then holds the chunked body open until the test ends.
      res.set_chunked_content_provider("audio/mpeg", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("ID3-start", 9);
        StallUntilTheEnd();
        sink.done();
        return true;
      });
    });
    download_->Get("/breaks.mp3", [](const httplib::Request&, httplib::Response& res) {
      // A first piece of audio, then the connection ends in the middle of the chunked body.
      res.set_chunked_content_provider("audio/mpeg", [](size_t offset, httplib::DataSink& sink) {
        // Returning false on the next call breaks the connection after 4096 bytes, in the middle
        // of the chunked body.
        if (offset == 0) return sink.write(std::string(4096, 'a').data(), 4096);
        return false;
      });
    });
    download_->Get("/endless.mp3", [this](const httplib::Request&, httplib::Response& res) {
      // Writes ten bytes every 5 ms for as long as the receiver takes them; a failed write or
      // `stop_` sets `endless_ended_`, which shows the download was dropped.
      res.set_chunked_content_provider("audio/mpeg", [this](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(5ms);
        if (stop_ || !sink.write("0123456789", 10)) {
          endless_ended_ = true;
          return false;
        }
        endless_started_ = true;
        return true;
      });
    });
    download_.Start();

    speech_->Post("/v1/audio/transcriptions",
                  [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
                    // The parts in arrival order, as the multipart reader hands them over.
                    std::vector<Part> parts;
                    // A header starts a new part and the data after it is appended to the newest
                    // part, so parts stay in arrival order.
                    reader(
                        [&](const httplib::MultipartFormData& header) {
                          parts.push_back({header.name, header.filename, header.content_type, ""});
                          return true;
                        },
                        [&](const char* data, size_t len) {
                          parts.back().body.append(data, len);
                          return true;
                        });
                    std::string mode;
                    {
                      std::lock_guard<std::mutex> lock(mu_);
                      ++uploads_;
                      upload_parts_ = std::move(parts);
                      // Records whether the upload came chunked, which shows it was sent without a
                      // length known in advance.
                      upload_chunked_ = req.get_header_value("Transfer-Encoding") == "chunked";
                      mode = speech_mode_;
                    }
                    // In stall-answer mode no status or headers go out until the test ends.
                    if (mode == "stall-answer") StallUntilTheEnd();
                    if (mode == "503") {
                      res.status = 503;
                      res.set_content("busy", "text/plain");
                      return;
                    }
                    if (mode == "stall-body") {
                      // stall-body sends a 200 with the first eight bytes of JSON, then stalls so
                      // the chunked body never finishes.
                      res.set_chunked_content_provider(
                          "application/json", [this](size_t offset, httplib::DataSink& sink) {
                            if (offset == 0) return sink.write("{\"text\":", 8);
                            StallUntilTheEnd();
                            sink.done();
                            return true;
                          });
                      return;
                    }
                    res.set_header("X-From-Speech", "yes");
                    // The reply reports the last part's length, which is the file part when the
                    // upload arrived whole.
                    res.set_content(R"({"text":"hello world","bytes":)" +
                                        std::to_string(upload_parts_.empty()
                                                           ? 0
                                                           : upload_parts_.back().body.size()) +
                                        "}",
                                    "application/json");
                  });
    speech_.Start();
  }
  void TearDown() override {
    // Set first so stalled handlers return and the joins below do not wait out the full minute;
    // the route's server is stopped before the fake servers it talks to.
    stop_ = true;  // ends every stall
    server_.reset();
    download_.Stop();
    speech_.Stop();
  }

  // The speech URL defaults to the fake speech server, and the route is registered before the
  // TestServer starts serving the router.
  void Serve(AudioOptions options = {}) {
    if (!options.speech_url) {
      options.speech_url = [this] { return speech_.Url("/v1/audio/transcriptions"); };
    }
    manager_ = std::make_unique<AudioManager>(http::CurlClient::Instance(), options);
    manager_->Register(router_.Group("/v1/audio"));
    server_ = std::make_unique<http::testing::TestServer>(router_);
  }
  // A stalled answer: held until the test ends (a minute at most, as a guard against a hang),
  // so only the client's own limits can end the exchange.
  void StallUntilTheEnd() {
    // 6000 rounds of 10 ms cap the stall at a minute; `stop_` ends it at teardown.
    for (int i = 0; i < 6000 && !stop_; ++i) std::this_thread::sleep_for(10ms);
  }
  void SetSpeechMode(const std::string& mode) {
    std::lock_guard<std::mutex> lock(mu_);
    speech_mode_ = mode;
  }
  httplib::Result PostForm(const httplib::Params& params) {
    return server_->Client().Post("/v1/audio/transcriptions", params);
  }
  // The text fields of the last upload in arrival order; the file part is left out by its
  // filename.
  std::vector<std::pair<std::string, std::string>> TextFields() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& p : upload_parts_) {
      if (p.filename.empty()) fields.emplace_back(p.name, p.body);
    }
    return fields;
  }

  // 307,217 bytes, so the file part spans many reads.
  std::string audio_ = Audio(300 * 1024 + 17);
  http::testing::FakeServer download_;
  http::testing::FakeServer speech_;
  std::atomic<bool> stop_{false};
  std::atomic<int> downloads_{0};
  std::atomic<bool> endless_started_{false};
  std::atomic<bool> endless_ended_{false};
  std::mutex mu_;  // guards speech_mode_ and the upload fields below
  std::string speech_mode_ = "ok";
  int uploads_ = 0;
  std::vector<Part> upload_parts_;
  bool upload_chunked_ = false;
  http::Router router_;
  std::unique_ptr<AudioManager> manager_;
  std::unique_ptr<http::testing::TestServer> server_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// With only `url` given, the five text fields arrive first with their defaults in fixed order,
// then the file part, whose body must equal the audio byte for byte and be sent chunked. The
// speech service's own X-From-Speech header is not passed back to the caller.
TEST_F(TranscriptionTest, OnlyUrlSendsTheDefaultsInOrderThenTheAudio) {
  Serve();
  auto res = PostForm({{"url", download_.Url("/audio.mp3")}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, R"({"text":"hello world","bytes":)" + std::to_string(audio_.size()) + "}");
  EXPECT_FALSE(res->has_header("X-From-Speech"));
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(upload_parts_.size(), 6u);
  const Fields want = {{"temperature", "0.0"},
                       {"response_format", "verbose_json"},
                       {"vad_filter", "true"},
                       {"stream", "true"},
                       {"timestamp_granularities", "segment"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(upload_parts_[i].name, want[i].first);
    EXPECT_EQ(upload_parts_[i].body, want[i].second);
    EXPECT_EQ(upload_parts_[i].filename, "");
  }
  const Part& file = upload_parts_[5];
  EXPECT_EQ(file.name, "file");
  EXPECT_EQ(file.filename, "audio.mp3");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_TRUE(file.body == audio_) << "audio differs, size " << file.body.size();
  EXPECT_TRUE(upload_chunked_);  // sent while produced, length not known in advance
}

// A present key replaces its default even when empty, whether sent url-encoded, as multipart or in
// the query string. The forwarded order stays fixed whatever order the keys came in, and for a
// repeated key the first value wins, with the body read before the query.
TEST_F(TranscriptionTest, PresentKeysReplaceTheDefaultsEvenWhenEmpty) {
  Serve();
  struct Case {
    std::string name;
    std::function<httplib::Result()> send;
    Fields want;
  };
  const std::string url = download_.Url("/audio.mp3");
  const Case cases[] = {
      {"url-encoded, empty temperature",
       [&] { return PostForm({{"url", url}, {"temperature", ""}}); },
       {{"temperature", ""}, {"response_format", "verbose_json"}, {"vad_filter", "true"},
        {"stream", "true"}, {"timestamp_granularities", "segment"}}},
      {"multipart, every key",
       [&] {
         // Every key in a shuffled order, with vad_filter empty.
         httplib::MultipartFormDataItems items = {
             {"timestamp_granularities", "word", "", ""}, {"url", url, "", ""},
             {"stream", "false", "", ""},          {"vad_filter", "", "", ""},
             {"response_format", "srt", "", ""},   {"temperature", "0.7", "", ""}};
         return server_->Client().Post("/v1/audio/transcriptions", items);
       },
       {{"temperature", "0.7"}, {"response_format", "srt"}, {"vad_filter", ""},
        {"stream", "false"}, {"timestamp_granularities", "word"}}},
      {"query string",
       [&] {
         return server_->Client().Post(
             "/v1/audio/transcriptions?url=" + httplib::detail::encode_query_param(url) +
                 "&response_format=text",
             "", "text/plain");
       },
       {{"temperature", "0.0"}, {"response_format", "text"}, {"vad_filter", "true"},
        {"stream", "true"}, {"timestamp_granularities", "segment"}}},
      {"first value wins, body before query",
       [&] {
         return server_->Client().Post("/v1/audio/transcriptions?stream=query",
                                       "url=" + httplib::detail::encode_query_param(url) +
                                           "&stream=body&stream=second",
                                       "application/x-www-form-urlencoded");
       },
       {{"temperature", "0.0"}, {"response_format", "verbose_json"}, {"vad_filter", "true"},
        {"stream", "body"}, {"timestamp_granularities", "segment"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.send();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(TextFields(), c.want);
  }
}

// Each refused or failed request answers 400 with a JSON error; a `want` ending in '*' is a prefix
// for texts that carry a port or a system message. downloads counts only /audio.mp3 and uploads
// counts speech requests, so refusals before the download show 0 and 0.
TEST_F(TranscriptionTest, RefusalsAndFailuresGive400WithTheirTexts) {
  // An address on which nothing accepts connections, for the unreachable download.
  http::testing::ClosedPort closed;
  const std::string dead_address = closed.Address();

  struct Case {
    std::string name;
    std::string body;  // url-encoded form
    std::string mode;
    std::string want;  // exact body, or a prefix when it ends with '*'
    int want_downloads;
    int want_uploads;
  };
  const std::string enc_audio = httplib::detail::encode_query_param(download_.Url("/audio.mp3"));
  const Case cases[] = {
      {"download 404", "url=" + httplib::detail::encode_query_param(download_.Url("/missing.mp3")),
       "ok", R"({"err":"unexpected status: code: 404, body: no such audio"})", 0, 0},
      {"speech 503", "url=" + enc_audio, "503",
       R"({"err":"upload failed with status: 503 Service Unavailable"})", 1, 1},
      {"file url", "url=file%3A%2F%2F%2Fetc%2Fpasswd", "ok",
       R"({"err":"Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""})", 0, 0},
      {"ftp url", "url=ftp%3A%2F%2F127.0.0.1%2Fa.mp3", "ok",
       R"({"err":"Get \"ftp://127.0.0.1/a.mp3\": unsupported protocol scheme \"ftp\""})", 0, 0},
      {"no url", "temperature=1", "ok",
       R"({"err":"Get \"\": unsupported protocol scheme \"\""})", 0, 0},
      {"redirect to a file", "url=" + httplib::detail::encode_query_param(download_.Url("/to-file")),
       "ok", R"({"err":"Get \")" + download_.Url("/to-file") + "*", 0, 0},
      {"unparsable url", "url=%3Abad", "ok", R"({"err":"parse \":bad\": missing protocol scheme"})",
       0, 0},
      {"bad port", "url=http%3A%2F%2Fh%3Ax%2Fa", "ok",
       R"({"err":"parse \"http://h:x/a\": invalid port \":x\" after host"})", 0, 0},
      {"bad form", "url=%zz", "ok", R"({"err":"invalid URL escape \"%zz\""})", 0, 0},
      {"download unreachable",
       "url=" + httplib::detail::encode_query_param("http://" + dead_address + "/a.mp3"), "ok",
       R"({"err":"Get \"http://)" + dead_address + "/a.mp3\\\": *", 0, 0},
  };
  Serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSpeechMode(c.mode);
    // Counters are reset for each case so the expected counts apply per case; uploads_ is shared
    // with the speech handler's thread, hence the lock.
    downloads_ = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      uploads_ = 0;
    }
    auto res = server_->Client().Post("/v1/audio/transcriptions", c.body,
                                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    if (c.want.back() == '*') {
      EXPECT_TRUE(res->body.starts_with(c.want.substr(0, c.want.size() - 1))) << res->body;
    } else {
      EXPECT_EQ(res->body, c.want);
    }
    EXPECT_EQ(downloads_, c.want_downloads);
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(uploads_, c.want_uploads);
  }
}

// With the speech endpoint unreachable the error names the POST and its URL, and the upload's
// start is logged once with the endpoint.
TEST_F(TranscriptionTest, SpeechServiceUnreachable) {
  http::testing::ClosedPort closed;
  const std::string url = closed.Url("/v1/audio/transcriptions");
  Serve({.speech_url = [url] { return url; }});
  logging::Capture logs;
  auto res = PostForm({{"url", download_.Url("/audio.mp3")}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(res->body.starts_with(R"({"err":"failed to send request: Post \")" + url + R"(\": )"))
      << res->body;
  EXPECT_EQ(logs.Count("transcriptions... url=" + url), 1) << logs.Text();
}

// /breaks.mp3 fails after 4096 bytes; the read error travels through the file part into the
// upload's error as "failed to copy file content", and the file-part reader logs it once.
TEST_F(TranscriptionTest, DownloadBreakingOffFailsTheUploadWithTheCopyError) {
  const std::string speech_url = speech_.Url("/v1/audio/transcriptions");
  Serve();
  logging::Capture logs;
  auto res = PostForm({{"url", download_.Url("/breaks.mp3")}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(res->body.starts_with(R"({"err":"failed to send request: Post \")" + speech_url +
                                    R"(\": failed to copy file content: )"))
      << res->body;
  EXPECT_EQ(logs.Count("copy from file error file=audio.mp3"), 1) << logs.Text();
}

TEST_F(TranscriptionTest, CredentialsInTheDownloadAddressStayOutOfTheLog) {
  Serve({});
  logging::Capture logs;
  // The request description is logged at debug level, so the level is raised for this one request
  // and restored after it.
  logging::Rag().set_level(spdlog::level::debug);
  std::string url = download_.Url("/audio.mp3?X-Signature=abc123");
  // Puts a user and password before the host; the query already carries a signature, so both
  // redaction paths run.
  url.insert(url.find("://") + 3, "user:hunter2@");
  auto res = PostForm({{"url", url}});
  logging::Rag().set_level(spdlog::level::info);
  ASSERT_TRUE(res);
  EXPECT_EQ(logs.Count("transcription info"), 1) << logs.Text();
  EXPECT_EQ(logs.Text().find("hunter2"), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("abc123"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("REDACTED@127.0.0.1"), std::string::npos) << logs.Text();
}

// With a 1-second upload limit, a speech service that never answers and a download that stalls
// mid-upload both end with the same timeout text, long before the one-minute stall; the stalled
// download is cut off through the deadline it shares with the upload.
TEST_F(TranscriptionTest, TheUploadExchangeIsCutOffAtItsLimit) {
  struct Case {
    std::string name;
    std::string path;
    std::string mode;
    std::string want_suffix;
  };
  const Case cases[] = {
      {"answer never comes", "/audio.mp3", "stall-answer",
       R"x(: context deadline exceeded (Client.Timeout exceeded while awaiting headers)"})x"},
      {"download stalls", "/stalls.mp3", "ok",
       R"x(: context deadline exceeded (Client.Timeout exceeded while awaiting headers)"})x"},
  };
  Serve({.upload_timeout = 1s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSpeechMode(c.mode);
    const auto start = std::chrono::steady_clock::now();
    auto res = PostForm({{"url", download_.Url(c.path)}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(res->body.starts_with(R"({"err":"failed to send request: Post \")")) << res->body;
    EXPECT_TRUE(res->body.ends_with(c.want_suffix)) << res->body;
    // The 1-second limit with room for a busy machine; the stall would last a minute.
    EXPECT_LT(took, 20s);
  }
}

// Once the answer's first chunk is relayed the caller has a 200; when the 1-second limit then cuts
// the stalled answer, the reply ends without the chunked terminator, so the client sees a failed
// request holding only the first eight bytes.
TEST_F(TranscriptionTest, AnswerThatBreaksOffEndsTheReplyWhereItBroke) {
  SetSpeechMode("stall-body");
  Serve({.upload_timeout = 1s});
  std::string got;
  httplib::Client client("127.0.0.1", server_->port());
  // A read timeout of a minute, longer than the stall, so only the server side can end the
  // exchange early.
  client.set_read_timeout(60, 0);
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/transcriptions";
  req.body = "url=" + httplib::detail::encode_query_param(download_.Url("/audio.mp3"));
  req.set_header("Content-Type", "application/x-www-form-urlencoded");
  // Collects the body as it arrives, so the received part is kept even though the request as a
  // whole fails.
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    got.append(data, len);
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto res = client.send(req);
  // The 1-second limit with room for a busy machine; the stall (and this client) would wait a
  // minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The reply began with 200 and the first part, then the connection ended without the end of
  // the chunked body.
  EXPECT_FALSE(res);
  EXPECT_EQ(got, "{\"text\":");
}

// A raw socket sends the request without reading the answer, then closes, so the caller goes away
// mid-exchange. The endless download must keep going while the caller stays and stop after it
// leaves, which shows the peer watch cancels the transfer.
TEST_F(TranscriptionTest, DownloadAndUploadStopWhenTheCallerGoesAway) {
  Serve();
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = "url=" + httplib::detail::encode_query_param(download_.Url("/endless.mp3"));
  const std::string request = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(sock, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // (The limits of these waits only guard against a hang.)
  for (int i = 0; i < 6000 && !endless_started_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(endless_started_);
  // The download is still running 200 ms later, so it is not ending on its own.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(endless_ended_);
  ::close(sock);
  for (int i = 0; i < 6000 && !endless_ended_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(endless_ended_) << "the download went on after the caller left";
}

TEST(SpeechUrlTest, DerivedFromTheBoxDomainUnlessOverridden) {
  struct Case {
    const char* domain;
    const char* address;
    std::string want;
  };
  const Case cases[] = {
      {"box.example.net", nullptr, "https://asr.box.example.net/v1/audio/transcriptions"},
      {"box.example.net", "http://127.0.0.1:9000/", "http://127.0.0.1:9000/v1/audio/transcriptions"},
      {"box.example.net", "127.0.0.1:9000", "http://127.0.0.1:9000/v1/audio/transcriptions"},
      {nullptr, nullptr, "https://asr./v1/audio/transcriptions"},
  };
  for (const auto& c : cases) {
    // setenv overwrites and unsetenv clears, so each case sees exactly its own two values; both
    // are cleared after the loop so later tests do not inherit them.
    if (c.domain) ::setenv("KESTROW_BOX_DOMAIN", c.domain, 1); else ::unsetenv("KESTROW_BOX_DOMAIN");
    if (c.address) ::setenv("APP_SPEECH_ADDRESS", c.address, 1); else ::unsetenv("APP_SPEECH_ADDRESS");
    EXPECT_EQ(SpeechTranscriptionsUrl(), c.want);
  }
  ::unsetenv("KESTROW_BOX_DOMAIN");
  ::unsetenv("APP_SPEECH_ADDRESS");
}

}  // namespace
}  // namespace semsearch::media
