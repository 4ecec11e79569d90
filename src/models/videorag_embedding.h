// Query-text embedding into the video-RAG service's image space (POST <base>/embed_texts).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"
#include "http/http_client.h"
#include "models/embedding_model.h"
#include "models/model_services.h"

namespace semsearch::models {

class VideoragEmbeddingClient {
 public:
  VideoragEmbeddingClient(http::Client& http, std::string base_url, std::string api_key,
                          std::chrono::milliseconds timeout)
      : http_(http), base_url_(std::move(base_url)), api_key_(std::move(api_key)),
        timeout_(timeout) {}

  // Limit for connecting alone (zero: the transport's default).
  void set_connect_timeout(std::chrono::milliseconds limit) { connect_timeout_ = limit; }

  // One attempt; the reply maps each text as sent to its 768-dimension vector.
  Result<VideoragTextEmbeddingResponse> CreateTextEmbedding(
      const std::vector<std::string>& inputs) const;

 private:
  http::Client& http_;
  std::string base_url_;
  std::string api_key_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds connect_timeout_{0};
};

VideoragEmbeddingClient NewVideoragEmbeddingClient(http::Client& http, std::string base_url,
                                                   std::string api_key,
                                                   std::chrono::milliseconds timeout);

// The 768-dimension vector of one query text from "http://" + the video-RAG address. A reply
// without the query's key, or with an empty vector there, gives "embedding error".
Result<std::vector<float>> GetVideoRagTextEmbedding(const ModelServiceConfig& config,
                                                    http::Client& http, const std::string& query);

}  // namespace semsearch::models
