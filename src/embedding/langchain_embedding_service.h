// Text and PDF files: the chunk-and-embed service reads the file itself (POST /process_text).
#pragma once

#include "embedding/embedding_service.h"
#include "embedding/model_services.h"
#include "http/http_client.h"

namespace semsearch::embedding {

class LangchainEmbeddingService final : public EmbeddingService {
 public:
  // Holds the configuration snapshot and the client; no other state.
  LangchainEmbeddingService(ModelServiceConfig config, http::Client& http)
      : config_(std::move(config)), http_(http) {}

  Result<ProcessImageRes> GetImageEmbedding(
      const std::vector<std::string>& file_paths) const override;
  Result<ProcessImageOcrRes> GetImageOcr(const std::string& file_path) const override;
  Result<std::vector<TextChunk>> GetTextEmbedding(const std::string& text,
                                                  const std::string& file_path) const override;
  Result<ProcessVideoRes> GetVideoEmbedding(const std::string& file_path) const override;

 private:
  ModelServiceConfig config_;
  http::Client& http_;
};

}  // namespace semsearch::embedding
