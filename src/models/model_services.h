// Where the model services are and how to talk to them: a snapshot taken at start, plus the
// environment lookup used for the base URLs that are read at every call (OCR_BASE_URL,
// BGE_M3_BASE_URL, KEYWORD_BGE_M3_BASE_URL, BGE_RERANKER_BASE_URL).
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/settings.h"

namespace semsearch::models {

struct ModelServiceConfig {
  std::string rag_address;        // host:port of the text chunk-and-embed service
  std::string video_rag_address;  // host:port of the video-RAG service
  std::string jieba_address;      // host:port of the keyword service
  std::string api_key;            // sent as "Bearer <key>"; never logged

  // Reads an environment variable at the moment of use; tests put a map behind it.
  std::function<std::string(const char*)> getenv = [](const char* name) {
    return semsearch::Getenv(name);
  };

  // Time limits of the OpenAI-style embeddings, the query-text embedding and the reranker.
  std::chrono::milliseconds bge_m3_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds videorag_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds rerank_timeout{std::chrono::seconds(30)};
  // Time limit of the keyword cut, which is best effort: a search waits no longer for its words.
  // APP_KEYWORD_TIMEOUT_MS, default 3000 (3 seconds).
  std::chrono::milliseconds keyword_timeout{kDefaultKeywordTimeout};
  static constexpr std::chrono::milliseconds kDefaultKeywordTimeout{3000};
  // Connect limit of every model-service call, and the overall limits of the per-file calls.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds text_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds image_timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds ocr_timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds video_timeout{std::chrono::minutes(60)};

  static ModelServiceConfig FromSettings(const Settings& settings) {
    ModelServiceConfig c;
    c.rag_address = settings.rag_address;
    c.video_rag_address = settings.video_rag_address;
    c.jieba_address = settings.jieba_address;
    c.api_key = settings.model_api_key;
    c.keyword_timeout = KeywordTimeoutFrom(semsearch::Getenv("APP_KEYWORD_TIMEOUT_MS"));
    c.connect_timeout = settings.model_connect_timeout;
    c.text_timeout = settings.text_embed_timeout;
    c.image_timeout = settings.image_embed_timeout;
    c.ocr_timeout = settings.ocr_timeout;
    c.video_timeout = settings.video_process_timeout;
    return c;
  }

  // A positive whole number of milliseconds; anything else gives the default.
  static std::chrono::milliseconds KeywordTimeoutFrom(const std::string& text) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) {
      return kDefaultKeywordTimeout;
    }
    return std::chrono::milliseconds(ms);
  }
};

}  // namespace semsearch::models
