// Videos: the video-RAG service analyses the file by path (POST /process_video); the speech
// segments and keyframe captions it returns are then embedded with "bge-m3".
#pragma once

#include "http/http_client.h"
#include "models/embedders.h"
#include "models/model_services.h"

namespace semsearch::models {

// Captions per embeddings request.
inline constexpr size_t kCaptionBatchSize = 256;

class VideoEmbeddingService final : public VideoEmbedder {
 public:
  VideoEmbeddingService(ModelServiceConfig config, http::Client& http)
      : config_(std::move(config)), http_(http) {}

  // All transcriptions in one embeddings request, captions in requests of at most 256. A reply
  // element whose "index" lies outside its batch is logged and skipped.
  Result<ProcessVideoRes> GetVideoEmbedding(const std::string& file_path) const override;

 private:
  Status EmbedSubtitles(ProcessVideoRes& res) const;
  Status EmbedCaptions(ProcessVideoRes& res) const;

  ModelServiceConfig config_;
  http::Client& http_;
};

}  // namespace semsearch::models
