/*
 * Client for image work. Embeddings are sent as JSON with every path to the embedding service's
 * /embed_images, and OCR is a multipart upload of one file to the OCR service's /ocr. An embedding
 * reply that fails to decode is wrapped by ReadResponseFailure, and any embedding failure is
 * logged with the path list. Text and video calls return an error at once without contacting
 * anything.
 */
#include "embedding/image_embedding_service.h"

#include <fmt/format.h>

#include "core/log.h"
#include "embedding/json_exchange.h"
#include "http/multipart.h"

namespace semsearch::embedding {
namespace {

// A list of paths as one log field: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

Result<ProcessImageRes> ImageEmbeddingService::GetImageEmbedding(
    const std::vector<std::string>& file_paths) const {
  std::string body =
      EncodeImageEmbedRequest({file_paths, static_cast<int>(file_paths.size())});
  auto reply = internal::PostServiceJson(
      http_, "http://" + config_.video_rag_address + "/embed_images", body);
  // This placeholder is always replaced, either by the transport error or by the decoded reply.
  Result<ProcessImageRes> res = Error("");
  if (!reply.ok()) {
    res = reply.error();
  } else {
    res = DecodeProcessImageRes(*reply);
    // A decode failure is turned into an error that describes the reply it came from.
    if (!res.ok()) res = internal::ReadResponseFailure(*reply, res.error());
  }
  if (!res.ok()) {
    logging::Error(logging::Embedding(), "process image error", "filepath", ListText(file_paths),
                   "err", res.error());
  }
  return res;
}

Result<ProcessImageOcrRes> ImageEmbeddingService::GetImageOcr(const std::string& file_path) const {
  // The OCR base URL comes from the environment on every call.
  auto reply = http::PostMultipart(http_, config_.getenv("OCR_BASE_URL") + "/ocr", file_path);
  if (!reply.ok()) return reply.error();
  // Any status other than 200 is an error that carries the code and the body, even when the body
  // would decode.
  if (reply->status != 200) {
    return Error(fmt::format("unexpected status: code: {}, body: {}", reply->status, reply->body));
  }
  return DecodeProcessImageOcrRes(reply->body);
}

Result<std::vector<TextChunk>> ImageEmbeddingService::GetTextEmbedding(const std::string&,
                                                                       const std::string&) const {
  return Error(kNotImplement);
}

Result<ProcessVideoRes> ImageEmbeddingService::GetVideoEmbedding(const std::string&) const {
  return Error(kPlaceholderError);
}

}  // namespace semsearch::embedding
