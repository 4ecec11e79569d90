// Images: the video-RAG service embeds them by path (POST /embed_images); the OCR service gets
// the file's bytes as a streamed upload (POST <OCR_BASE_URL>/ocr).
#pragma once

#include "http/http_client.h"
#include "http/multipart.h"
#include "models/embedders.h"
#include "models/model_services.h"

namespace semsearch::models {

class ImageEmbeddingService final : public ImageEmbedder {
 public:
  ImageEmbeddingService(ModelServiceConfig config, http::Client& http)
      : config_(std::move(config)), http_(http) {}

  Result<ProcessImageRes> GetImageEmbedding(
      const std::vector<std::string>& file_paths) const override;
  // A reply with another status than 200 is an error
  // ("unexpected status: code: <code>, body: <body>"), so that a failing OCR service does not
  // mark the image as having no text.
  Result<ProcessImageOcrRes> GetImageOcr(const std::string& file_path) const override;
  // The upload's bytes are read from `fd`, not from the path.
  Result<ProcessImageOcrRes> GetImageOcrOfOpenFile(const std::string& file_path,
                                                   int fd) const override;

 private:
  // Posts the form to the OCR endpoint and decodes the reply.
  Result<ProcessImageOcrRes> PostOcrForm(http::MultipartBody& form) const;

  ModelServiceConfig config_;
  http::Client& http_;
};

}  // namespace semsearch::models
