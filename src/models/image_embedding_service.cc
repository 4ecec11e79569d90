/*
 * Client side of the image services. Embeddings are requested from the video-RAG service by path,
 * as JSON. OCR is a multipart upload that PostOcrForm sends, with the bytes read either from the
 * path or streamed from an open descriptor. Embedding failures are logged once with all the paths;
 * OCR failures are only returned.
 */
#include "models/image_embedding_service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base_path_fs.h"
#include "core/log.h"
#include "core/path.h"
#include "http/multipart.h"
#include "models/json_exchange.h"

namespace semsearch::models {
namespace {

// A list of paths as one log field: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  // Example: {"a","b"} becomes "[a b]"; an empty list becomes "[]".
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
  // batch_size is the number of paths, so all of them go in a single batch.
  std::string body =
      EncodeImageEmbedRequest({file_paths, static_cast<int>(file_paths.size())});
  auto reply = internal::PostServiceJson(
      http_, "http://" + config_.video_rag_address + "/embed_images", body,
      {config_.connect_timeout, config_.image_timeout});
  // The placeholder error is replaced on both branches below.
  Result<ProcessImageRes> res = Error("");
  if (!reply.ok()) {
    res = reply.error();
  } else {
    res = DecodeProcessImageRes(*reply);
    // A decode failure logs the raw reply and becomes "failed to read response: ...".
    if (!res.ok()) res = internal::ReadResponseFailure(*reply, res.error());
  }
  if (!res.ok()) {
    logging::Error(logging::Embedding(), "process image error", "filepath", ListText(file_paths),
                   "err", res.error());
  }
  return res;
}

Result<ProcessImageOcrRes> ImageEmbeddingService::GetImageOcr(const std::string& file_path) const {
  http::MultipartBody form;
  form.SetFile("file", BaseName(file_path), file_path);
  return PostOcrForm(form);
}

Result<ProcessImageOcrRes> ImageEmbeddingService::GetImageOcrOfOpenFile(
    const std::string& file_path, int fd) const {
  http::MultipartBody form;
  // Shared so that every copy of the reader lambda advances the same position. pread leaves the
  // descriptor's own file offset untouched, so the caller's position in fd does not move.
  auto offset = std::make_shared<off_t>(0);
  form.SetStream("file", BaseName(file_path), [fd, offset](char* buf, size_t len) -> Result<size_t> {
    ssize_t n;
    do {
      // Retries reads interrupted by a signal. Any other error ends the upload with the errno
      // text.
      n = ::pread(fd, buf, len, *offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error("read " + std::to_string(fd) + ": " + ErrnoText(errno));
    *offset += n;
    return static_cast<size_t>(n);
  });
  return PostOcrForm(form);
}

Result<ProcessImageOcrRes> ImageEmbeddingService::PostOcrForm(http::MultipartBody& form) const {
  http::Request req;
  req.method = "POST";
  // The base URL is read from the environment on each call, and no Authorization header is sent.
  req.url = config_.getenv("OCR_BASE_URL") + "/ocr";
  req.headers = {{"Content-Type", form.ContentType()}};
  req.body_source = form.Source();
  req.timeout = config_.ocr_timeout;
  req.connect_timeout = config_.connect_timeout;
  // Do returns status and body together, so a non-200 error can quote the whole body.
  auto reply = http_.Do(std::move(req));
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) {
    return Error(fmt::format("unexpected status: code: {}, body: {}", reply->status, reply->body));
  }
  return DecodeProcessImageOcrRes(reply->body);
}

}  // namespace semsearch::models
