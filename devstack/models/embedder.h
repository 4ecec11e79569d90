// Deterministic text embeddings for the stand-in model services: feature hashing of lower-cased
// words and of character 3-grams within words, plus a constant component shared by every
// vector, L2-normalised. Texts that share words or word pieces are closer than texts that do
// not; the constant component puts unrelated texts at a similarity of about kBaseline, so that
// the service's distance limits keep related hits and drop unrelated ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace semsearch::devstack {

inline constexpr int kTextDims = 1024;   // the "bge-m3" space (text chunks, subtitles, captions)
inline constexpr int kImageDims = 768;   // the video-RAG space (images, keyframes, query texts)
inline constexpr float kBaseline = 0.23f;

// Lower-cased words of `text`: runs of letters and digits; every CJK character is a word of
// its own. Common English filler words are dropped.
std::vector<std::string> Words(std::string_view text);

// The embedding of `text` with `dims` dimensions (unit length).
std::vector<float> Embed(std::string_view text, int dims);

float Cosine(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace semsearch::devstack
