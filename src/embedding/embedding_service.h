// The per-type model-service clients behind one interface, so the scheduler can pick one by file
// type: text and PDF (LangchainEmbeddingService), images (ImageEmbeddingService) and videos
// (VideoEmbeddingService). Each answers only the operations of its kind; the others fail at once
// without contacting anything.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "embedding/embedding_model.h"

namespace semsearch::embedding {

// Text of the error for an operation that exists only to fill the interface.
inline constexpr const char* kPlaceholderError = "临时站位，后面重构去掉这个接口";
inline constexpr const char* kNotImplement = "not implement";

class EmbeddingService {
 public:
  virtual ~EmbeddingService() = default;
  // Absolute paths -> map from each path (exactly as sent) to its 768-dimension vector.
  virtual Result<ProcessImageRes> GetImageEmbedding(
      const std::vector<std::string>& file_paths) const = 0;
  virtual Result<ProcessImageOcrRes> GetImageOcr(const std::string& file_path) const = 0;
  // The same for a file the caller has already opened and checked: its bytes come from `fd`
  // (read from offset 0; the descriptor stays the caller's), `file_path` only names it. A
  // service that does not read bytes itself falls back to GetImageOcr.
  virtual Result<ProcessImageOcrRes> GetImageOcrOfOpenFile(const std::string& file_path,
                                                           int fd) const {
    (void)fd;
    return GetImageOcr(file_path);
  }
  // The chunks of the file with their 1024-dimension vectors.
  virtual Result<std::vector<TextChunk>> GetTextEmbedding(const std::string& text,
                                                          const std::string& file_path) const = 0;
  // Keyframe vectors, transcriptions with "bge-m3" vectors and embedded captions.
  virtual Result<ProcessVideoRes> GetVideoEmbedding(const std::string& file_path) const = 0;
};

}  // namespace semsearch::embedding
