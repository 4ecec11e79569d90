/*
 * Turns UTF-8 text into fixed-length float vectors. Words decodes code points, lower-cases ASCII,
 * makes each CJK character its own word and drops stop words. Embed hashes each distinct word and
 * its byte 3-grams into signed buckets 1..dims-1, scales that part to unit length and puts a
 * constant in bucket 0, so unrelated texts share a fixed cosine.
 */
#include "embedder.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

namespace semsearch::devstack {
namespace {

const std::set<std::string_view>& StopWords() {
  static const std::set<std::string_view> words = {
      "a", "an", "and", "are", "as", "at", "be", "by", "for", "from", "in", "is", "it", "of",
      "on", "or", "that", "the", "this", "to", "was", "were", "with", "your", "you", "then"};
  return words;
}

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes decode as themselves.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 110xxxxx is two bytes, 1110xxxx three, 11110xxx four, anything
  // else one. Example: "é" is C3 A9, so len is 2 and cp = (0x03 << 6) | 0x29 = 0xE9.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool IsCjk(uint32_t cp) {
  // These are the Unicode blocks CJK Unified Ideographs, Extension A, Hiragana and Katakana, and
  // Hangul Syllables.
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF);
}

bool IsWordChar(uint32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  // Letters beyond ASCII (accents, Cyrillic, ...) count; punctuation blocks do not.
  return !(cp >= 0x2000 && cp <= 0x2BFF) && !(cp >= 0x3000 && cp <= 0x303F) &&
         !(cp >= 0xFF00 && cp <= 0xFF0F) && cp != 0xA0;
}

void Append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(std::tolower(static_cast<int>(cp)));
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// 64-bit FNV-1a over prefix then feature, as if they were one string, so a word and a 3-gram with
// the same bytes still hash apart.
uint64_t Fnv1a(std::string_view prefix, std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (char c : prefix) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  // Final mix so that nearby inputs spread over the buckets.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

void AddFeature(std::vector<float>& v, std::string_view prefix, std::string_view feature,
                float weight) {
  uint64_t h = Fnv1a(prefix, feature);
  // Index 0 is reserved for the shared component.
  size_t index = 1 + static_cast<size_t>(h % (v.size() - 1));
  // The top bit picks the sign, so colliding features cancel on average instead of only piling up.
  // With 1024 dims the index runs from 1 to 1023.
  v[index] += (h >> 63) ? -weight : weight;
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && !StopWords().count(current)) words.push_back(current);
    current.clear();
  };
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = NextCodePoint(text, i);
    if (IsCjk(cp)) {
      flush();
      Append(current, cp);
      flush();
    } else if (IsWordChar(cp)) {
      Append(current, cp);
    } else {
      flush();
    }
  }
  flush();
  return words;
}

std::vector<float> Embed(std::string_view text, int dims) {
  std::vector<float> v(static_cast<size_t>(dims), 0.0f);
  std::map<std::string, int> counts;
  // std::map keeps the words sorted, so features are added in the same order on every call and the
  // float sums repeat exactly.
  for (auto& w : Words(text)) ++counts[w];
  for (const auto& [word, count] : counts) {
    // Sublinear term frequency: a repeated word counts, but does not swamp the rest.
    float tf = 1.0f + std::log(static_cast<float>(count));
    AddFeature(v, "w:", word, tf);
    // Pieces of the word, so that "pancake" is near "pancakes".
    std::string padded = "<" + word + ">";
    // Counts bytes, so words of two bytes or fewer get no 3-grams. "pancake" pads to 9 bytes and
    // yields 7 pieces, from "<pa" to "ke>".
    if (padded.size() > 4) {
      for (size_t i = 0; i + 3 <= padded.size(); ++i) {
        AddFeature(v, "g:", std::string_view(padded).substr(i, 3), 0.3f * tf);
      }
    }
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  // Zero only when no word survived (empty text, white space, only stop words). The fixed feature
  // gives norm 1, so the scaling below never divides by zero.
  if (norm == 0) {
    AddFeature(v, "e:", "", 1.0f);  // every empty text gets the same direction
    norm = 1;
  }
  // Unit feature part, then the shared component: cos(unrelated) = a^2 / (1 + a^2) = kBaseline.
  const double a2 = kBaseline / (1.0 - kBaseline);
  double scale = 1.0 / std::sqrt(norm);
  for (float& x : v) x = static_cast<float>(x * scale);
  v[0] = static_cast<float>(std::sqrt(a2));
  double total = std::sqrt(1.0 + a2);
  for (float& x : v) x = static_cast<float>(x / total);
  return v;
}

float Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  // Lengths that differ are compared over the shorter one. A vector of all zeros gives 0 instead
  // of a division by zero.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return static_cast<float>(dot / std::sqrt(na * nb));
}

}  // namespace semsearch::devstack
