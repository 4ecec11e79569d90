// The models folder owns the model-service clients and their wire records: one narrow interface
// per file kind, query-text embeddings, the reranker and the keyword service.
//
// One interface per kind of file the model services take: documents and text (TextEmbedder),
// images (ImageEmbedder) and videos (VideoEmbedder). The per-file processing holds one of each;
// tests put their own behind them.
//
//   LangchainEmbeddingService text(config, http);       // a TextEmbedder
//   auto chunks = text.GetTextEmbedding("", "/home/u/Docs/a.pdf");
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "models/embedding_model.h"

namespace semsearch::models {

class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  // The chunks of the file with their 1024-dimension vectors.
  virtual Result<std::vector<TextChunk>> GetTextEmbedding(const std::string& text,
                                                          const std::string& file_path) const = 0;
};

class ImageEmbedder {
 public:
  virtual ~ImageEmbedder() = default;
  // Absolute paths -> map from each path (exactly as sent) to its 768-dimension vector.
  virtual Result<ProcessImageRes> GetImageEmbedding(
      const std::vector<std::string>& file_paths) const = 0;
  // The text lines of the image at `file_path`.
  virtual Result<ProcessImageOcrRes> GetImageOcr(const std::string& file_path) const = 0;
  // The same for a file the caller has already opened and checked: its bytes come from `fd`
  // (read from offset 0; the descriptor stays the caller's), `file_path` only names it. One that
  // does not read bytes itself asks GetImageOcr.
  virtual Result<ProcessImageOcrRes> GetImageOcrOfOpenFile(const std::string& file_path,
                                                           int fd) const {
    (void)fd;
    return GetImageOcr(file_path);
  }
};

class VideoEmbedder {
 public:
  virtual ~VideoEmbedder() = default;
  // Keyframe vectors, transcriptions with "bge-m3" vectors and embedded captions.
  virtual Result<ProcessVideoRes> GetVideoEmbedding(const std::string& file_path) const = 0;
};

}  // namespace semsearch::models
