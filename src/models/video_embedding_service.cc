/*
 * Posts a video's path to the video-RAG service's /process_video and decodes the analysis it
 * returns, using the connect limit and the long video limit. On success, the transcription texts
 * are embedded in one bge-m3 request and the keyframe captions in batches, subtitles first. If any
 * step fails, the whole call fails and the partly filled result is dropped. Only a failure of the
 * process_video step is logged here; embedding failures are logged inside the steps.
 */
#include "models/video_embedding_service.h"

#include "core/log.h"
#include "models/json_exchange.h"
#include "models/openai_embedding.h"

namespace semsearch::models {

Result<ProcessVideoRes> VideoEmbeddingService::GetVideoEmbedding(
    const std::string& file_path) const {
  std::string body = EncodeVideoEmbedRequest({file_path});
  auto reply = internal::PostServiceJson(
      http_, "http://" + config_.video_rag_address + "/process_video", body,
      {config_.connect_timeout, config_.video_timeout});
  // A placeholder; both branches below overwrite it.
  Result<ProcessVideoRes> res = Error("");
  if (!reply.ok()) {
    res = reply.error();
  } else {
    res = DecodeProcessVideoRes(*reply);
    // The raw reply goes along with the decode error, so the failure can describe what came back.
    if (!res.ok()) res = internal::ReadResponseFailure(*reply, res.error());
  }
  if (!res.ok()) {
    logging::Info(logging::Embedding(), "process video error", "filepath", file_path, "err",
                  res.error());
    return res;
  }
  Status st = EmbedSubtitles(*res);
  if (!st.ok()) return st.error();
  st = EmbedCaptions(*res);
  if (!st.ok()) return st.error();
  return res;
}

Status VideoEmbeddingService::EmbedSubtitles(ProcessVideoRes& res) const {
  std::vector<std::string> texts;
  texts.reserve(res.transcriptions.size());
  for (const auto& t : res.transcriptions) texts.push_back(t.text);
  // A video without transcriptions makes no embeddings request.
  if (texts.empty()) return OkStatus();

  // BGE_M3_BASE_URL is read at each call, unlike the video-RAG address, which is fixed in the
  // config snapshot.
  auto client = NewOpenAIEmbeddingClient(http_, config_.getenv("BGE_M3_BASE_URL"),
                                         config_.api_key, config_.bge_m3_timeout);
  client.set_connect_timeout(config_.connect_timeout);
  auto embedded = client.CreateEmbedding(kBgeM3Model, texts);
  if (!embedded.ok()) return embedded.error();
  if (embedded->data.size() != texts.size()) {
    logging::Error(logging::Embedding(), "subtitles embeddings length not equal",
                   "embedding length", embedded->data.size(), "subtitles length", texts.size());
    return Error("subtiles embeddings length not equal.");
  }
  // By position in "data", not by its "index" field.
  for (size_t i = 0; i < texts.size(); ++i) {
    // Assumes the reply lists vectors in the order the texts were sent.
    res.transcriptions[i].embedding = std::move(embedded->data[i].embedding);
  }
  return OkStatus();
}

Status VideoEmbeddingService::EmbedCaptions(ProcessVideoRes& res) const {
  struct Pending {
    std::string caption;
    std::string second;
  };
  std::vector<Pending> batch;
  batch.reserve(kCaptionBatchSize);

  // Embeds the current batch and appends one caption record per valid reply element, in reply
  // order; the batch is cleared only after success.
  auto send = [&]() -> Status {
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const auto& p : batch) texts.push_back(p.caption);
    auto client = NewOpenAIEmbeddingClient(http_, config_.getenv("BGE_M3_BASE_URL"),
                                           config_.api_key, config_.bge_m3_timeout);
    client.set_connect_timeout(config_.connect_timeout);
    auto embedded = client.CreateEmbedding(kBgeM3Model, texts);
    if (!embedded.ok()) return embedded.error();
    if (embedded->data.size() != batch.size()) {
      logging::Error(logging::Embedding(), "captions embeddings length not equal",
                     "embedding length", embedded->data.size(), "captions length", batch.size());
      return Error("captions embeddings length not equal.");
    }
    for (auto& d : embedded->data) {
      if (d.index < 0 || static_cast<size_t>(d.index) >= batch.size()) {
        // The service's index is trusted to lie in the batch; one that does not is dropped.
        logging::Error(logging::Embedding(), "caption embedding index out of range", "index",
                       d.index, "captions length", batch.size());
        continue;
      }
      // Captions are matched by the element's "index" within this batch, not by its position in
      // the reply, unlike the subtitles.
      const Pending& p = batch[static_cast<size_t>(d.index)];
      res.keyframe_captions.push_back({p.caption, p.second, std::move(d.embedding)});
    }
    batch.clear();
    return OkStatus();
  };

  size_t seen = 0;
  // Each entry is a (second, caption) pair; the second travels with the caption into the result.
  const size_t total = res.keyframe_embeddings2.size();
  for (const auto& [second, caption] : res.keyframe_embeddings2) {
    batch.push_back({caption, second});
    ++seen;
    // The batch is sent when full or at the last entry; for example, 600 captions go out as 256,
    // 256 and 88. No captions means no request.
    if (batch.size() == kCaptionBatchSize || seen == total) {
      Status st = send();
      // Captions appended from earlier batches stay in res, but res is not returned, so they are
      // lost with it.
      if (!st.ok()) return st;
    }
  }
  return OkStatus();
}

}  // namespace semsearch::models
