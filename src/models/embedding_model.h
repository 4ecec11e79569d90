// Wire records of the model services: what is sent to and read from the text chunk-and-embed
// service, the video-RAG service, the OCR service, the OpenAI-style embeddings endpoint, the
// reranker and the keyword service. Vectors are 32-bit floats.
//
// Decoding follows the services' JSON loosely in the usual way: a missing key or null gives the
// zero value; a value of the wrong JSON type is a decoding error.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"

namespace semsearch::models {

// ---- text chunk-and-embed service (/process_text)

struct LangchainEmbedRequest {
  std::string text;
  std::string file_path;
  int chunk_size = 1024;
  int chunk_overlap = 50;
};
std::string EncodeLangchainEmbedRequest(const LangchainEmbedRequest& req);

struct TextChunkMetadata {
  int64_t page_idx = 0;
};

struct TextChunk {
  int64_t index = 0;
  std::string text;
  std::vector<float> embedding;  // 1024
  TextChunkMetadata metadata;
};
Result<std::vector<TextChunk>> DecodeTextChunks(const std::string& body);

// ---- video-RAG service: /embed_images, /process_video, /embed_texts

struct ImageEmbedRequest {
  std::vector<std::string> file_paths;
  int batch_size = 0;
};
std::string EncodeImageEmbedRequest(const ImageEmbedRequest& req);

// Path exactly as sent -> 768-dimension vector.
using ProcessImageRes = std::map<std::string, std::vector<float>>;
Result<ProcessImageRes> DecodeProcessImageRes(const std::string& body);

struct VideoEmbedRequest {
  std::string path;
};
std::string EncodeVideoEmbedRequest(const VideoEmbedRequest& req);

// One speech segment.
struct VideoTranscriptions {
  std::string text;
  double start = 0;
  double end = 0;
  std::vector<float> embedding;  // replaced by the "bge-m3" vector of `text`
};

// A keyframe caption with its "bge-m3" vector; filled by GetVideoEmbedding, never on the wire.
struct VideoKeyframeCaption {
  std::string caption;
  std::string second;  // the keyframe's key text as the service sent it
  std::vector<float> embedding;  // 1024
};

struct ProcessVideoRes {
  std::string path;
  std::vector<VideoTranscriptions> transcriptions;
  std::map<std::string, std::vector<float>> keyframe_embeddings;  // second (text) -> 768 vector
  std::map<std::string, std::string> keyframe_embeddings2;        // second (text) -> caption
  std::vector<VideoKeyframeCaption> keyframe_captions;
};
Result<ProcessVideoRes> DecodeProcessVideoRes(const std::string& body);

struct VideoragTextEmbeddingRequest {
  std::vector<std::string> texts;
};
std::string EncodeVideoragTextEmbeddingRequest(const VideoragTextEmbeddingRequest& req);

// Text exactly as sent -> 768-dimension vector.
using VideoragTextEmbeddingResponse = std::map<std::string, std::vector<float>>;
Result<VideoragTextEmbeddingResponse> DecodeVideoragTextEmbeddingResponse(const std::string& body);

// ---- OCR service (/ocr)

struct ProcessImageOcrData {
  std::string text;
  double confidence = 0;
  // Boxes of the text, each four integers in the order the OCR service gives them.
  std::vector<std::array<int64_t, 4>> bbox;
  // The line came without "bbox" (or with null): stored as the JSON value null, not as [].
  bool bbox_absent = false;
};

struct ProcessImageOcrRes {
  std::vector<ProcessImageOcrData> results;
};
Result<ProcessImageOcrRes> DecodeProcessImageOcrRes(const std::string& body);

// ---- OpenAI-style embeddings (/v1/embeddings)

struct OpenAIEmbeddingRequest {
  std::string model;
  std::vector<std::string> input;
};
std::string EncodeOpenAIEmbeddingRequest(const OpenAIEmbeddingRequest& req);

struct OpenAIEmbeddingData {
  std::string object;
  std::vector<float> embedding;
  int64_t index = 0;
};

struct OpenAIEmbeddingUsage {
  int64_t prompt_tokens = 0;
  int64_t total_tokens = 0;
};

struct OpenAIEmbeddingResponse {
  std::string object;
  std::vector<OpenAIEmbeddingData> data;
  std::string model;
  OpenAIEmbeddingUsage usage;
};
Result<OpenAIEmbeddingResponse> DecodeOpenAIEmbeddingResponse(const std::string& body);

// ---- reranker (/v1/rerank)

struct JinaAIRerankDocument {
  std::string text;
};

struct JinaAIRerankResult {
  int64_t index = 0;
  JinaAIRerankDocument document;
  float relevance_score = 0;
};

struct JinaAIRerankResponse {
  std::vector<JinaAIRerankResult> results;
};
Result<JinaAIRerankResponse> DecodeJinaAIRerankResponse(const std::string& body);

// ---- keyword service (/keyword)

struct JiebaReq {
  std::string text;
};
std::string EncodeJiebaReq(const JiebaReq& req);

struct JiebaRes {
  std::vector<std::string> words;
};
Result<JiebaRes> DecodeJiebaRes(const std::string& body);

}  // namespace semsearch::models
