/*
 * Tests the reranker and the keyword cut against a local fake server, plus the parsing of the
 * keyword time limit. Route installs a handler that records the body and headers under mu_ and
 * answers with whatever status_ and reply_ hold when the request arrives. A test can therefore
 * change the answer between calls without registering new routes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "http/curl_client.h"
#include "http/testing/fake_server.h"
#include "models/jieba.h"
#include "models/rerank.h"

namespace semsearch::models {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class RerankJiebaTest : public ::testing::Test {
 protected:
  void Start() {
    server_.Start();
    config_.api_key = "sk-rerank";
    config_.jieba_address = server_.Address();
    // The lambda reads reranker_url_ on each call, so setting it just after, or clearing it later
    // in a test, changes what the next NewCrossEncoderReranker sees.
    config_.getenv = [this](const char* name) {
      return std::string(name) == "BGE_RERANKER_BASE_URL" ? reranker_url_ : std::string();
    };
    reranker_url_ = server_.Url();
  }
  void Route(const char* path) {
    server_->Post(path, [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        body_ = req.body;
        auth_ = req.get_header_value("Authorization");
        content_type_ = req.get_header_value("Content-Type");
      }
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
  }

  // The handlers use the fields below: the server (and any handler still running) ends first.
  void TearDown() override { server_.Stop(); }

  http::CurlClient http_;
  http::testing::FakeServer server_;
  ModelServiceConfig config_;
  std::string reranker_url_;
  std::atomic<int> status_{200};
  std::string reply_;
  std::mutex mu_;  // guards body_, auth_, content_type_
  std::string body_, auth_, content_type_;
};

TEST_F(RerankJiebaTest, RerankSendsDocumentsModelQueryAndTopN) {
  Route("/v1/rerank");
  Start();
  reply_ = R"({"results":[{"index":1,"document":{"text":"b"},"relevance_score":0.9},
                          {"index":0,"document":{"text":"a"},"relevance_score":0.1}]})";
  auto res = NewCrossEncoderReranker(config_, http_).Rerank("q", {"a", "b"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->results.size(), 2u);
  EXPECT_EQ(res->results[0].index, 1);
  EXPECT_FLOAT_EQ(res->results[0].relevance_score, 0.9f);
  std::lock_guard<std::mutex> lock(mu_);
  // The keys appear in insertion order, not sorted order, and top_n equals the two passages sent.
  EXPECT_EQ(body_, R"({"documents":["a","b"],"model":"bge-reranker-v2-m3","query":"q","top_n":2})");
  EXPECT_EQ(auth_, "Bearer sk-rerank");
  EXPECT_EQ(content_type_, "application/json");
}

TEST_F(RerankJiebaTest, RerankFailures) {
  Route("/v1/rerank");
  Start();
  auto reranker = NewCrossEncoderReranker(config_, http_);
  // Rejected before any request is made.
  auto empty = reranker.Rerank("q", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "passage is empty");

  status_ = 503;
  reply_ = "overloaded";
  auto busy = reranker.Rerank("q", {"a"});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "error from API (status 503): overloaded");

  status_ = 200;
  reply_ = "{not json";
  auto bad = reranker.Rerank("q", {"a"});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("error parsing response: "));

  // With an empty base URL the request fails in the transport, before any reply, so the error is
  // wrapped as a sending error.
  reranker_url_ = "";
  auto unset = NewCrossEncoderReranker(config_, http_).Rerank("q", {"a"});
  ASSERT_FALSE(unset.ok());
  EXPECT_THAT(unset.error().message(), StartsWith("error sending request: "));
}

TEST_F(RerankJiebaTest, JiebaCutsTheText) {
  Route("/keyword");
  Start();
  reply_ = R"({"words":["红色","汽车"]})";
  auto words = JiebaCut(config_, http_, "红色的汽车");
  ASSERT_TRUE(words.ok()) << words.error().message();
  EXPECT_THAT(*words, ElementsAre("红色", "汽车"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(body_, R"({"text":"红色的汽车"})");
    EXPECT_EQ(content_type_, "application/json");
  }
  status_ = 500;
  reply_ = "no dictionary";
  auto failed = JiebaCut(config_, http_, "car");
  ASSERT_FALSE(failed.ok());
  // The keyword client's error carries the text that was cut and the reply body.
  EXPECT_EQ(failed.error().message(), "car error. body: no dictionary, <nil>");
}

TEST(KeywordTimeoutTest, ReadsPositiveMillisecondsElseTheDefault) {
  // "-5" parses but is not positive, "1.5" and "12ms" leave characters unread, and " 100" fails
  // because from_chars does not skip leading spaces; each of these falls back to 3000.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 3000}, {"250", 250}, {"60000", 60000}, {"0", 3000},     {"-5", 3000},
      {"1.5", 3000}, {"abc", 3000}, {"12ms", 3000}, {" 100", 3000},
  };
  for (const auto& [text, ms] : cases) {
    EXPECT_EQ(ModelServiceConfig::KeywordTimeoutFrom(text).count(), ms) << '"' << text << '"';
  }
  // A default-constructed config already holds the 3000 ms default without going through
  // FromSettings.
  EXPECT_EQ(ModelServiceConfig{}.keyword_timeout.count(), 3000);
}

}  // namespace
}  // namespace semsearch::models
