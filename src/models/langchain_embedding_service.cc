/*
 * Asks the RAG service to split a text or a file into chunks and embed them, with chunk size 1024
 * and overlap 50. Any failure is logged with the file and the text.
 */
#include "models/langchain_embedding_service.h"

#include "core/log.h"
#include "models/json_exchange.h"

namespace semsearch::models {

Result<std::vector<TextChunk>> LangchainEmbeddingService::GetTextEmbedding(
    const std::string& text, const std::string& file_path) const {
  std::string body = EncodeLangchainEmbedRequest({text, file_path, 1024, 50});
  auto reply =
      internal::PostServiceJson(http_, "http://" + config_.rag_address + "/process_text", body,
      {config_.connect_timeout, config_.text_timeout});
  Result<std::vector<TextChunk>> chunks = Error("");
  if (!reply.ok()) {
    chunks = reply.error();
  } else {
    chunks = DecodeTextChunks(*reply);
    // An undecodable 200 reply is logged with its body and becomes "failed to read response: ...".
    // Every failure is then logged again below.
    if (!chunks.ok()) chunks = internal::ReadResponseFailure(*reply, chunks.error());
  }
  if (!chunks.ok()) {
    logging::Error(logging::Embedding(), "langchain embedding error", "file", file_path, "text",
                   text, "err", chunks.error());
  }
  return chunks;
}

}  // namespace semsearch::models
