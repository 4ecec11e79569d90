// Client of an OpenAI-style embeddings endpoint (POST <base>/v1/embeddings), built per call.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"
#include "http/http_client.h"
#include "models/embedding_model.h"
#include "models/model_services.h"

namespace semsearch::models {

inline constexpr const char* kBgeM3Model = "bge-m3";

class OpenAIEmbeddingClient {
 public:
  OpenAIEmbeddingClient(http::Client& http, std::string base_url, std::string api_key,
                        std::chrono::milliseconds timeout)
      : http_(http), base_url_(std::move(base_url)), api_key_(std::move(api_key)),
        timeout_(timeout) {}

  // Limit for connecting alone (zero: the transport's default).
  void set_connect_timeout(std::chrono::milliseconds limit) { connect_timeout_ = limit; }

  // Up to 5 attempts, no pause between them; only a passed time limit or a
  // "404 page not found" answer leads to another attempt. Returns the last attempt's error.
  Result<OpenAIEmbeddingResponse> CreateEmbedding(const std::string& model,
                                                  const std::vector<std::string>& inputs) const;

  // One attempt.
  Result<OpenAIEmbeddingResponse> FetchEmbedding(const std::string& model,
                                                 const std::vector<std::string>& inputs) const;

  const std::string& base_url() const { return base_url_; }

 private:
  http::Client& http_;
  std::string base_url_;  // scheme and authority, no trailing slash
  std::string api_key_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds connect_timeout_{0};
};

OpenAIEmbeddingClient NewOpenAIEmbeddingClient(http::Client& http, std::string base_url,
                                               std::string api_key,
                                               std::chrono::milliseconds timeout);

// The "bge-m3" vector (1024) of one query text, from KEYWORD_BGE_M3_BASE_URL. An empty "data"
// gives "embedding error".
Result<std::vector<float>> GetOpenAIBgem3Embedding(const ModelServiceConfig& config,
                                                   http::Client& http, const std::string& query);

}  // namespace semsearch::models
