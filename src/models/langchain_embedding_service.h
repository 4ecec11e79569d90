// Text and PDF files: the chunk-and-embed service reads the file itself (POST /process_text).
#pragma once

#include "http/http_client.h"
#include "models/embedders.h"
#include "models/model_services.h"

namespace semsearch::models {

class LangchainEmbeddingService final : public TextEmbedder {
 public:
  // Holds the configuration snapshot and the client; no other state.
  LangchainEmbeddingService(ModelServiceConfig config, http::Client& http)
      : config_(std::move(config)), http_(http) {}

  Result<std::vector<TextChunk>> GetTextEmbedding(const std::string& text,
                                                  const std::string& file_path) const override;

 private:
  ModelServiceConfig config_;
  http::Client& http_;
};

}  // namespace semsearch::models
