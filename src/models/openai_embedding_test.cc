/*
 * Runs the embedding clients over a real CurlClient against a local fake HTTP server. Each test
 * registers its routes with Answer and then calls Start, which starts the server and points the
 * config's address, key, limits and getenv at it. Every handler records the request body and
 * headers under mu_ and then lets the test's reply function answer. The tests then check the exact
 * request sent, the retry count seen by the server, the logged lines and the returned error text.
 */
#include "models/openai_embedding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "http/curl_client.h"
#include "http/testing/fake_server.h"
#include "models/videorag_embedding.h"

namespace semsearch::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-test-key";

class OpenAIEmbeddingTest : public ::testing::Test {
 protected:
  void Start() {
    server_.Start();
    config_.api_key = kKey;
    config_.video_rag_address = server_.Address();
    config_.bge_m3_timeout = 5s;
    config_.videorag_timeout = 5s;
    env_["KEYWORD_BGE_M3_BASE_URL"] = server_.Url();
    // The lambda reads env_ on every lookup, so a test that changes env_ after Start still affects
    // the next call.
    config_.getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
  }

  // Records the request, then answers with `status` and `body` after `delay`.
  void Answer(const char* path, std::function<void(int call, httplib::Response&)> reply) {
    server_->Post(path, [this, reply](const httplib::Request& req, httplib::Response& res) {
      int call;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The request's position in arrival order, counted from 0 and taken before this body is
        // appended; the retry test relies on this to tell the first two calls from the third.
        call = static_cast<int>(bodies_.size());
        bodies_.push_back(req.body);
        // Overwritten by each request, so only the last request's headers are kept.
        auth_ = req.get_header_value("Authorization");
        content_type_ = req.get_header_value("Content-Type");
      }
      reply(call, res);
    });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(bodies_.size());
  }

  // The handlers use the fields below: the server (and any handler still running, such as one
  // whose client gave up on it) ends first.
  void TearDown() override { server_.Stop(); }

  http::CurlClient http_;
  http::testing::FakeServer server_;
  ModelServiceConfig config_;
  std::map<std::string, std::string> env_;
  std::mutex mu_;  // guards the recorded request fields
  std::vector<std::string> bodies_;
  std::string auth_, content_type_;
};

const char* kOneVector =
    R"({"object":"list","data":[{"object":"embedding","embedding":[0.25,0.5],"index":0}],"model":"bge-m3"})";

TEST_F(OpenAIEmbeddingTest, QueryEmbeddingSendsTheModelTheQueryAndTheKey) {
  Answer("/v1/embeddings",
         [](int, httplib::Response& res) { res.set_content(kOneVector, "application/json"); });
  Start();
  auto vec = GetOpenAIBgem3Embedding(config_, http_, "red car");
  ASSERT_TRUE(vec.ok()) << vec.error().message();
  EXPECT_THAT(*vec, ElementsAre(0.25f, 0.5f));
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(bodies_[0], R"({"model":"bge-m3","input":["red car"]})");
  EXPECT_EQ(auth_, std::string("Bearer ") + kKey);
  EXPECT_EQ(content_type_, "application/json");
}

TEST_F(OpenAIEmbeddingTest, TimeoutsAreRetriedUntilAnAnswer) {
  // The first two calls are answered only after the client has given up on them; the third at
  // once, well within the per-attempt limit even on a busy machine.
  // (Shared with the handlers, which may still be running when the test body ends.)
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  Answer("/v1/embeddings", [gave_up](int call, httplib::Response& res) {
    // Bounds the wait in case gave_up is never set, so a failure cannot hang the server thread.
    const auto guard = std::chrono::steady_clock::now() + 60s;  // only against a hang
    // With a 2-second limit, calls 0 and 1 hold until the client has moved on; call 2 skips the
    // loop and answers at once, so three calls happen and the third succeeds.
    while (call < 2 && !*gave_up && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(5ms);
    }
    res.set_content(kOneVector, "application/json");
  });
  Start();
  logging::Capture logs;
  auto client = NewOpenAIEmbeddingClient(http_, server_.Url(), kKey, 2s);
  auto res = client.CreateEmbedding("bge-m3", {"a"});
  *gave_up = true;
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->data.size(), 1u);
  EXPECT_EQ(Calls(), 3);
  // One log line for each of the two timed-out attempts; the transport's message carries the "send
  // request failed: Post" prefix.
  EXPECT_EQ(logs.Count("CreateEmbedding timeout: send request failed: Post"), 2);
  EXPECT_EQ(logs.Count("create embedding failed"), 0);
  // The API key goes out only in the Authorization header and must not show up in any logged text.
  EXPECT_THAT(logs.Text(), Not(HasSubstr(kKey)));
}

TEST_F(OpenAIEmbeddingTest, OnlyTimeoutsAndNotFoundPagesAreRetried) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    int attempts;
    const char* error;
  } cases[] = {
      {"server error", 500, "boom", 1, "API request failed with status 500: boom"},
      {"not found page", 404, "404 page not found", 5,
       "API request failed with status 404: 404 page not found"},
      {"other not found", 404, "no such model", 1, "API request failed with status 404: no such model"},
  };
  // The test thread sets current and the server's handler thread reads it, so it is atomic.
  std::atomic<int> current{0};
  Answer("/v1/embeddings", [&](int, httplib::Response& res) {
    const Case& c = cases[current.load()];
    res.status = c.status;
    res.set_content(c.body, "text/plain");
  });
  Start();
  for (int i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    current = i;
    int before = Calls();
    logging::Capture logs;
    auto res = NewOpenAIEmbeddingClient(http_, server_.Url(), kKey, 2s).CreateEmbedding("bge-m3", {"a"});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.error);
    EXPECT_EQ(Calls() - before, c.attempts);
    // Only the "404 page not found" body is retried, and each of its five failures is logged as a
    // timeout line.
    EXPECT_EQ(logs.Count("CreateEmbedding timeout: "), c.attempts == 5 ? 5 : 0);
    EXPECT_EQ(logs.Count(std::string("create embedding failed: ") + c.error), 1);
  }
}

// Each reply is held for 1000 ms against a 300 ms limit, so all five attempts time out and the
// last error keeps the kTimeout kind.
TEST_F(OpenAIEmbeddingTest, TimeoutOnEveryAttemptGivesUpAfterFive) {
  Answer("/v1/embeddings", [](int, httplib::Response& res) {
    std::this_thread::sleep_for(1000ms);
    res.set_content(kOneVector, "application/json");
  });
  Start();
  auto res = NewOpenAIEmbeddingClient(http_, server_.Url(), kKey, 300ms).CreateEmbedding("bge-m3", {"a"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
  EXPECT_THAT(res.error().message(), HasSubstr("send request failed: "));
  EXPECT_THAT(res.error().message(), HasSubstr("Client.Timeout"));
  // Every attempt reached the server (the limit of this wait only guards against a hang).
  for (int i = 0; i < 3000 && Calls() < 5; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Calls(), 5);
}

TEST_F(OpenAIEmbeddingTest, BadJsonIsAnUnmarshalFailure) {
  Answer("/v1/embeddings",
         [](int, httplib::Response& res) { res.set_content("not json", "text/plain"); });
  Start();
  auto res = NewOpenAIEmbeddingClient(http_, server_.Url(), kKey, 2s).CreateEmbedding("bge-m3", {"a"});
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), ::testing::StartsWith("unmarshal response failed: "));
  // A bad body is not retried: one call only.
  EXPECT_EQ(Calls(), 1);
}

TEST_F(OpenAIEmbeddingTest, EmptyDataIsAnEmbeddingError) {
  Answer("/v1/embeddings", [](int, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[]})", "application/json");
  });
  Start();
  auto vec = GetOpenAIBgem3Embedding(config_, http_, "q");
  ASSERT_FALSE(vec.ok());
  EXPECT_EQ(vec.error().message(), "embedding error");
}

TEST_F(OpenAIEmbeddingTest, UnsetBaseUrlFailsAtSending) {
  Start();
  // Cleared after Start, so KEYWORD_BGE_M3_BASE_URL now looks up as empty and the URL becomes just
  // "/v1/embeddings".
  env_.clear();
  auto vec = GetOpenAIBgem3Embedding(config_, http_, "q");
  ASSERT_FALSE(vec.ok());
  EXPECT_EQ(vec.error().message(),
            "send request failed: Post \"/v1/embeddings\": unsupported protocol scheme \"\"");
}

// Mode 0 answers with the query's key, 1 with another key, 2 with the key but an empty vector, and
// 3 with a 502.
TEST_F(OpenAIEmbeddingTest, VideoRagQueryEmbeddingTakesTheQuerysKey) {
  std::atomic<int> mode{0};
  Answer("/embed_texts", [&](int, httplib::Response& res) {
    switch (mode.load()) {
      case 0: res.set_content(R"({"a cat":[0.5,0.25,1]})", "application/json"); break;
      case 1: res.set_content(R"({"another":[1]})", "application/json"); break;
      case 2: res.set_content(R"({"a cat":[]})", "application/json"); break;
      default: res.status = 502; res.set_content("down", "text/plain");
    }
  });
  Start();
  auto vec = GetVideoRagTextEmbedding(config_, http_, "a cat");
  ASSERT_TRUE(vec.ok()) << vec.error().message();
  EXPECT_THAT(*vec, ElementsAre(0.5f, 0.25f, 1.0f));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The video-RAG request body carries the texts under "texts", with no model field.
    EXPECT_EQ(bodies_.back(), R"({"texts":["a cat"]})");
    EXPECT_EQ(auth_, std::string("Bearer ") + kKey);
  }
  for (int m : {1, 2}) {
    mode = m;
    auto missing = GetVideoRagTextEmbedding(config_, http_, "a cat");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "embedding error");
  }
  mode = 3;
  auto down = GetVideoRagTextEmbedding(config_, http_, "a cat");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "API request failed with status 502: down");
}

}  // namespace
}  // namespace semsearch::models
