// Cross-encoder reranker client (POST <BGE_RERANKER_BASE_URL>/v1/rerank, model
// "bge-reranker-v2-m3"), built anew for every rerank.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"
#include "http/http_client.h"
#include "models/embedding_model.h"
#include "models/model_services.h"

namespace semsearch::models {

inline constexpr const char* kRerankModel = "bge-reranker-v2-m3";

class CrossEncoderReranker {
 public:
  CrossEncoderReranker(http::Client& http, std::string endpoint, std::string api_key,
                       std::chrono::milliseconds timeout)
      : http_(http), endpoint_(std::move(endpoint)), api_key_(std::move(api_key)),
        timeout_(timeout) {}

  // Limit for connecting alone (zero: the transport's default).
  void set_connect_timeout(std::chrono::milliseconds limit) { connect_timeout_ = limit; }

  // Scores every passage against the query; "results" entries carry the passage's position in
  // "index". No passages: "passage is empty".
  Result<JinaAIRerankResponse> Rerank(const std::string& query,
                                      const std::vector<std::string>& passages) const;

 private:
  http::Client& http_;
  std::string endpoint_;  // base URL without a trailing slash
  std::string api_key_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds connect_timeout_{0};
};

// Endpoint from BGE_RERANKER_BASE_URL read now, the model-service API key, a 30-second limit.
CrossEncoderReranker NewCrossEncoderReranker(const ModelServiceConfig& config, http::Client& http);

}  // namespace semsearch::models
