/*
 * Integration tests of the text, image and video embedding services against an in-process fake
 * HTTP server. The fixture registers POST handlers with Route, which records each request body and
 * the last request's headers per path under a mutex, because handlers run on the server's threads.
 * Start must come after the routes are set. It points every service address, and the OCR and
 * BGE-M3 URLs (through a fake getenv), at that server. Tests then call a service, check its
 * decoded result, and inspect exactly what was sent, including the Authorization header and error
 * logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "http/curl_client.h"
#include "http/testing/closed_port.h"
#include "http/testing/fake_server.h"
#include "models/image_embedding_service.h"
#include "models/langchain_embedding_service.h"
#include "models/video_embedding_service.h"

namespace semsearch::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Checked for as the Bearer token on embedding calls and for its absence from logs.
constexpr const char* kKey = "sk-services-key";

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() / ("services-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The handlers use the fields below: the server (and any handler still running) ends first.
    server_.Stop();
    std::filesystem::remove_all(dir_);
  }

  // The routes must be registered first. Both RAG addresses and both environment URLs name the
  // same server, so each service's request path decides which handler answers.
  void Start() {
    server_.Start();
    config_.api_key = kKey;
    config_.rag_address = server_.Address();
    config_.video_rag_address = server_.Address();
    env_["OCR_BASE_URL"] = server_.Url();
    env_["BGE_M3_BASE_URL"] = server_.Url();
    // Stands in for the process environment: names missing from env_ read as the empty string. The
    // lambda holds this, so it is only usable while the fixture lives.
    config_.getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
  }

  // Records every request body per path.
  void Route(const std::string& path, std::function<void(const std::string& body, httplib::Response&)> reply) {
    // path and reply are captured by value because the handler outlives this call. headers_ keeps
    // only the most recent request's headers for a path.
    server_->Post(path, [this, path, reply](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_[path].push_back(req.body);
        headers_[path] = req.headers;
      }
      reply(req.body, res);
    });
  }
  // operator[] creates an empty entry for a path never hit, so an unused route yields an empty
  // vector. A copy is returned so the caller reads it outside the lock.
  std::vector<std::string> Requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_[path];
  }
  std::string HeaderOf(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = headers_[path].find(name);
    return it == headers_[path].end() ? "" : it->second;
  }

  // An embeddings endpoint whose vector for a text is [length of the text, its input position], with
  // "data" listed in reverse order and "index" pointing back at the input.
  void ReversedEmbeddings() {
    // Example: input ["hello","hi"] gives data [{embedding [2,1], index 1}, {embedding [5,0],
    // index 0}]. A client that matches by position and one that follows index therefore get
    // different vectors.
    Route("/v1/embeddings", [this](const std::string& body, httplib::Response& res) {
      auto req = json::parse(body);
      json data = json::array();
      const auto& input = req["input"];
      // Counting down from the last input is what reverses "data". The int cast keeps i from
      // wrapping when input is empty.
      for (int i = static_cast<int>(input.size()) - 1; i >= 0; --i) {
        data.push_back({{"object", "embedding"},
                        {"embedding", {input[i].get<std::string>().size(), i}},
                        {"index", i}});
      }
      res.set_content(json{{"object", "list"}, {"data", data}, {"model", "bge-m3"}}.dump(),
                      "application/json");
    });
  }

  std::filesystem::path dir_;
  http::CurlClient http_;
  http::testing::FakeServer server_;
  ModelServiceConfig config_;
  std::map<std::string, std::string> env_;
  std::mutex mu_;  // guards requests_ and headers_
  std::map<std::string, std::vector<std::string>> requests_;
  std::map<std::string, httplib::Headers> headers_;
};

// The type service gets no Authorization header. The chunk size 1024 and overlap 50 are fixed by
// the client, not passed by the caller.
TEST_F(ServicesTest, TextEmbeddingSendsThePathAndChunkSettings) {
  Route("/process_text", [](const std::string&, httplib::Response& res) {
    res.set_content(R"([{"index":0,"text":"one","embedding":[1,0],"metadata":{"page_idx":2}}])",
                    "application/json");
  });
  Start();
  LangchainEmbeddingService svc(config_, http_);
  auto chunks = svc.GetTextEmbedding("", "/home/u/doc.pdf");
  ASSERT_TRUE(chunks.ok()) << chunks.error().message();
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].text, "one");
  EXPECT_EQ((*chunks)[0].metadata.page_idx, 2);
  EXPECT_THAT(Requests("/process_text"),
              ElementsAre(R"({"text":"","file_path":"/home/u/doc.pdf","chunk_size":1024,"chunk_overlap":50})"));
  EXPECT_EQ(HeaderOf("/process_text", "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf("/process_text", "Authorization"), "");
}

TEST_F(ServicesTest, TypeServiceFailuresCarryTheirTexts) {
  // Atomic because the handler reads it on a server thread while the test writes it.
  std::atomic<int> mode{0};
  Route("/process_text", [&mode](const std::string&, httplib::Response& res) {
    if (mode == 0) {
      res.status = 500;
      res.set_content("model crashed", "text/plain");
    } else {
      // A 200 reply cut off mid-array, so the failure happens in decoding, and the logged line
      // carries the raw body.
      res.set_content("[{\"index\":", "application/json");
    }
  });
  Start();
  LangchainEmbeddingService svc(config_, http_);
  {
    logging::Capture logs;
    auto r = svc.GetTextEmbedding("", "/home/u/a.txt");
    ASSERT_FALSE(r.ok());
    // The log line counts once, showing the service logs a failure a single time, with the file
    // path.
    EXPECT_EQ(r.error().message(), "unexpected status: code: 500, body: model crashed");
    EXPECT_EQ(logs.Count("langchain embedding error file=/home/u/a.txt"), 1);
  }
  {
    mode = 1;
    logging::Capture logs;
    auto r = svc.GetTextEmbedding("", "/home/u/a.txt");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to read response: "));
    EXPECT_EQ(logs.Count("body: [{\"index\":, err: "), 1);
  }
  // Nobody listening (at an address where connections are refused for the whole call).
  http::testing::ClosedPort closed;
  ModelServiceConfig nobody = config_;
  // Only the text service address is redirected. The failure is the send step's "failed to send
  // request" wrapping the transport's refusal.
  nobody.rag_address = closed.Address();
  LangchainEmbeddingService absent(nobody, http_);
  auto r = absent.GetTextEmbedding("", "/home/u/a.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to send request: Post \"http://"));
}

// The batch_size sent equals the number of paths. The reply map is keyed by the path string
// exactly as it was sent.
TEST_F(ServicesTest, ImageEmbeddingIsKeyedByThePathSent) {
  Route("/embed_images", [](const std::string&, httplib::Response& res) {
    res.set_content(R"({"/home/u/a.png":[0.5,0.5]})", "application/json");
  });
  Start();
  ImageEmbeddingService svc(config_, http_);
  auto res = svc.GetImageEmbedding({"/home/u/a.png"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_THAT(res->at("/home/u/a.png"), ElementsAre(0.5f, 0.5f));
  EXPECT_THAT(Requests("/embed_images"),
              ElementsAre(R"({"file_paths":["/home/u/a.png"],"batch_size":1})"));
}

TEST_F(ServicesTest, OcrUploadsTheFileAndDecodesTheResults) {
  std::string uploaded_name, uploaded_content;
  int status = 200;
  const char* reply = R"({"results":[{"text":"Cat","confidence":0.5,"bbox":[[1,2,3,4]]}]})";
  // Registered directly rather than through Route, since the body is multipart. status and reply
  // are captured by reference and changed between calls, and each call finishes before the next
  // change.
  server_->Post("/ocr", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_file("file")) {
      uploaded_name = req.get_file_value("file").filename;
      uploaded_content = req.get_file_value("file").content;
    }
    res.status = status;
    res.set_content(reply, "application/json");
  });
  Start();
  auto path = (dir_ / "cat.png").string();
  // The length is given so the bytes go into the file exactly as written. The checks below require
  // the upload to match them byte for byte.
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
  ImageEmbeddingService svc(config_, http_);

  auto res = svc.GetImageOcr(path);
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->results.size(), 1u);
  EXPECT_EQ(res->results[0].text, "Cat");
  EXPECT_THAT(res->results[0].bbox[0], ElementsAre(1, 2, 3, 4));
  // The form part is named with the base name of the path, not the full path.
  EXPECT_EQ(uploaded_name, "cat.png");
  EXPECT_EQ(uploaded_content, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");

  // An empty object is a successful reply with no text.
  reply = R"({})";
  auto none = svc.GetImageOcr(path);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->results.empty());

  // A failing OCR service is not taken for an image without text.
  status = 500;
  reply = R"({"detail":"out of memory"})";
  auto failed = svc.GetImageOcr(path);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "unexpected status: code: 500, body: {\"detail\":\"out of memory\"}");

  // A file that does not exist fails with a file-open error.
  auto missing = svc.GetImageOcr((dir_ / "gone.png").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to open file: "));
}

// 600 captions force batching: keys "0" to "599", with lengths cycling 1 to 7. The route captures
// video by reference, so it must stay alive until the service call returns.
TEST_F(ServicesTest, VideoSubtitlesAndCaptionsAreEmbedded) {
  json video = {{"path", "/home/u/v.mp4"},
                {"transcriptions", {{{"text", "hello"}, {"start", 0.5}, {"end", 2}, {"embedding", {7}}},
                                    {{"text", "hi"}, {"start", 2}, {"end", 3}}}},
                {"keyframe_embeddings", {{"1", {0.1, 0.2}}, {"2.5", {0.3, 0.4}}}},
                {"keyframe_embeddings2", json::object()}};
  json captions = json::object();
  for (int i = 0; i < 600; ++i) captions[std::to_string(i)] = std::string(static_cast<size_t>(i % 7 + 1), 'c');
  video["keyframe_embeddings2"] = captions;
  Route("/process_video", [&video](const std::string&, httplib::Response& res) {
    res.set_content(video.dump(), "application/json");
  });
  ReversedEmbeddings();
  Start();
  VideoEmbeddingService svc(config_, http_);
  auto res = svc.GetVideoEmbedding("/home/u/v.mp4");
  ASSERT_TRUE(res.ok()) << res.error().message();

  EXPECT_THAT(Requests("/process_video"), ElementsAre(R"({"path":"/home/u/v.mp4"})"));
  auto calls = Requests("/v1/embeddings");
  ASSERT_EQ(calls.size(), 4u);  // subtitles, then captions 256 + 256 + 88
  EXPECT_EQ(calls[0], R"({"model":"bge-m3","input":["hello","hi"]})");
  // Batches of exactly 256 show the captions are split rather than sent whole. The exact subtitle
  // body shows input order follows the transcriptions.
  EXPECT_EQ(json::parse(calls[1])["input"].size(), 256u);
  EXPECT_EQ(json::parse(calls[2])["input"].size(), 256u);
  EXPECT_EQ(json::parse(calls[3])["input"].size(), 88u);
  EXPECT_EQ(HeaderOf("/v1/embeddings", "Authorization"), std::string("Bearer ") + kKey);

  // Subtitles by position in "data" (which the endpoint reversed).
  ASSERT_EQ(res->transcriptions.size(), 2u);
  // The reversed data is [2,1] then [5,0]. Taken by position, "hello" receives [2,1], which is the
  // vector computed for "hi".
  EXPECT_THAT(res->transcriptions[0].embedding, ElementsAre(2.0f, 1.0f));
  EXPECT_THAT(res->transcriptions[1].embedding, ElementsAre(5.0f, 0.0f));
  // Captions by the "index" of each element: the vector belongs to its own caption.
  ASSERT_EQ(res->keyframe_captions.size(), 600u);
  std::set<std::string> seconds;
  for (const auto& c : res->keyframe_captions) {
    // Each caption's first component must equal its own length. A position-based match across a
    // reversed batch would break this whenever neighbouring captions differ in length.
    EXPECT_EQ(c.caption, captions[c.second].get<std::string>());
    ASSERT_EQ(c.embedding.size(), 2u);
    EXPECT_EQ(c.embedding[0], static_cast<float>(c.caption.size()));
    seconds.insert(c.second);
  }
  // 600 distinct seconds show no caption was duplicated or lost.
  EXPECT_EQ(seconds.size(), 600u);
  EXPECT_THAT(res->keyframe_embeddings.at("2.5"), ElementsAre(0.3f, 0.4f));
}

// With no transcriptions and an empty caption map, no embedding request is sent, and the keyframe
// vectors still pass through.
TEST_F(ServicesTest, VideoWithoutSpeechOrCaptionsMakesNoEmbeddingCall) {
  Route("/process_video", [](const std::string&, httplib::Response& res) {
    res.set_content(R"({"path":"/v.mp4","transcriptions":[],"keyframe_embeddings":{"1":[1]},"keyframe_embeddings2":{}})",
                    "application/json");
  });
  ReversedEmbeddings();
  Start();
  VideoEmbeddingService svc(config_, http_);
  auto res = svc.GetVideoEmbedding("/v.mp4");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(Requests("/v1/embeddings").empty());
  EXPECT_TRUE(res->keyframe_captions.empty());
  EXPECT_EQ(res->keyframe_embeddings.size(), 1u);
}

// The handlers read transcriptions and embeddings by reference, so each block reconfigures both
// replies before calling.
TEST_F(ServicesTest, WrongNumberOfVectorsOrIndexOutsideTheBatch) {
  std::string transcriptions = R"([{"text":"a"},{"text":"b"}])";
  std::string embeddings;
  Route("/process_video", [&](const std::string&, httplib::Response& res) {
    res.set_content(R"({"transcriptions":)" + transcriptions +
                        R"(,"keyframe_embeddings2":{"3":"x","4":"y"}})",
                    "application/json");
  });
  Route("/v1/embeddings", [&](const std::string&, httplib::Response& res) {
    res.set_content(embeddings, "application/json");
  });
  Start();
  VideoEmbeddingService svc(config_, http_);

  // One vector for two subtitles.
  embeddings = R"({"data":[{"embedding":[1],"index":0}]})";
  {
    logging::Capture logs;
    auto r = svc.GetVideoEmbedding("/v.mp4");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "subtiles embeddings length not equal.");
    EXPECT_EQ(logs.Count("subtitles embeddings length not equal embedding length=1 subtitles length=2"), 1);
  }
  // With no subtitles, the count check moves to the two captions, which still receive one vector.
  transcriptions = "[]";
  {
    logging::Capture logs;
    auto r = svc.GetVideoEmbedding("/v.mp4");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "captions embeddings length not equal.");
    EXPECT_EQ(logs.Count("captions embeddings length not equal embedding length=1 captions length=2"), 1);
  }
  // Right count, but one index outside the batch: that element is dropped, the rest kept.
  embeddings = R"({"data":[{"embedding":[1],"index":1},{"embedding":[2],"index":7}]})";
  auto r = svc.GetVideoEmbedding("/v.mp4");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->keyframe_captions.size(), 1u);
  // Index 1 is the second caption in key order ("3" then "4"), so "4" gets "y" with vector [1].
  // Index 7 is past the batch of two and is dropped.
  EXPECT_EQ(r->keyframe_captions[0].caption, "y");
  EXPECT_EQ(r->keyframe_captions[0].second, "4");
  EXPECT_THAT(r->keyframe_captions[0].embedding, ElementsAre(1.0f));
}

// Besides returning the status text, the service must keep the API key out of the logs.
TEST_F(ServicesTest, VideoServiceFailureIsLoggedAndReturned) {
  Route("/process_video", [](const std::string&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  Start();
  VideoEmbeddingService svc(config_, http_);
  logging::Capture logs;
  auto r = svc.GetVideoEmbedding("/v.mp4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected status: code: 503, body: busy");
  EXPECT_EQ(logs.Count("process video error filepath=/v.mp4"), 1);
  EXPECT_THAT(logs.Text(), Not(HasSubstr(kKey)));
}

}  // namespace
}  // namespace semsearch::models
