// The text endpoints: chunk-and-embed, image and query embeddings, OpenAI-style embeddings,
// reranking and keyword cut.
#include <algorithm>
#include <filesystem>
#include <set>

#include "core/strings.h"
#include "embedder.h"
#include "handler_util.h"
#include "model_server.h"

namespace semsearch::devstack {
namespace {

// Code point boundaries of a UTF-8 string (byte offsets, plus the end).
std::vector<size_t> CodePointOffsets(const std::string& s) {
  // Records the offset of each byte that is not a UTF-8 continuation byte (10xxxxxx), so each
  // entry starts a code point; for "aé" (bytes 61 C3 A9) the result is {0, 1}, before the end
  // entry is added.
  std::vector<size_t> offsets;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  // The final entry equal to the size lets cps[end] serve as an end offset when end equals the
  // code point count; an empty string gives {0}, which means zero code points.
  offsets.push_back(s.size());
  return offsets;
}

// Only these five ASCII characters count as break points; the check ignores the locale and '\v',
// and a multibyte lead byte never matches.
bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; }

}  // namespace

namespace fs = std::filesystem;
using namespace internal;

// Splits each page into chunks of at most size code points, preferring to end a chunk at white
// space and stepping back by overlap code points before the next one. Each chunk keeps the index
// of its page, and pieces that trim to nothing are dropped.
std::vector<Chunk> SplitText(const std::vector<std::string>& pages, int size, int overlap) {
  std::vector<Chunk> chunks;
  // A non-positive size falls back to 1024. An overlap that is negative, or not smaller than size,
  // becomes 0.
  if (size <= 0) size = 1024;
  if (overlap < 0 || overlap >= size) overlap = 0;
  for (size_t page = 0; page < pages.size(); ++page) {
    const std::string& text = pages[page];
    std::vector<size_t> cps = CodePointOffsets(text);
    // cps always holds at least the end entry, so this never underflows; an empty page gives n = 0
    // and no chunks.
    const size_t n = cps.size() - 1;  // code points
    size_t start = 0;
    while (start < n) {
      // For size 10 on a 25-code-point page, the first window is [0, 10).
      size_t end = std::min(n, start + static_cast<size_t>(size));
      if (end < n) {
        // Break at the last white space in the second half of the window, if there is one.
        for (size_t k = end; k > start + static_cast<size_t>(size) / 2; --k) {
          // k counts down from end to just above the middle of the window: with start 0 and size
          // 10 it tries 10 to 6, so a space at code point 7 ends the chunk there. A window with no
          // space in its second half keeps the hard cut.
          if (IsSpace(text[cps[k]])) {
            end = k;
            break;
          }
        }
      }
      // Trimming drops the break space and any blank edges, so the chunk text can be shorter than
      // the window.
      std::string piece = Trim(text.substr(cps[start], cps[end] - cps[start]));
      if (!piece.empty()) chunks.push_back({piece, static_cast<int64_t>(page)});
      // Stops at the page's last window; going on would step back by the overlap and emit the tail
      // again.
      if (end >= n) break;
      size_t next = end > static_cast<size_t>(overlap) ? end - static_cast<size_t>(overlap) : 0;
      // Start the overlap at a word boundary, and always move forward.
      size_t word_start = next;
      // Walks forward, never back, until the previous code point is white space, so the next chunk
      // starts on a whole word inside the overlap; for end 100 and overlap 5, next 95 moves to 97
      // if code point 96 is a space.
      while (word_start < end && word_start > start && !IsSpace(text[cps[word_start - 1]])) {
        ++word_start;
      }
      if (word_start < end) next = word_start;  // text without blanks overlaps mid-word
      // Guarantees progress: if next would not pass start, the next window begins at end instead.
      start = next > start ? next : end;
    }
  }
  return chunks;
}

void ModelServer::ProcessText(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::string text = StringField(body, "text");
  std::string path = StringField(body, "file_path");
  bool nul_text = false;
  // Besides possibly ending the request, Misbehave sets nul_text, which routes the returned chunk
  // text through WithNul; embeddings are still computed from the plain text.
  if (Misbehave(path, res, &nul_text)) return;
  int size = body.value("chunk_size", 1024);
  int overlap = body.value("chunk_overlap", 50);
  std::vector<std::string> pages;
  // Inline text wins over file_path and forms a single page, so every chunk then reports page_idx
  // 0.
  if (!text.empty()) {
    pages = {text};
  } else {
    auto extracted = ExtractText(path);
    if (!extracted.ok()) return Fail(res, 500, extracted.error().message());
    pages = std::move(*extracted);
  }
  json out = json::array();
  int64_t index = 0;
  for (const auto& chunk : SplitText(pages, size, overlap)) {
    ordered_json c;
    // index numbers chunks consecutively across all pages, unlike page_idx.
    c["index"] = index++;
    c["text"] = nul_text ? WithNul(chunk.text) : chunk.text;
    c["embedding"] = Vector(Embed(chunk.text, kTextDims));
    c["metadata"] = {{"page_idx", chunk.page}, {"source", path}};
    out.push_back(c);
  }
  Reply(res, out);
}

void ModelServer::EmbedImages(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  json out = json::object();
  // Output is keyed by path, so a repeated path produces one entry.
  for (const auto& path : StringList(body, "file_paths")) {
    if (Misbehave(path, res)) return;
    std::error_code ec;
    // One missing file fails the whole request, and the embeddings already computed are dropped.
    if (!fs::is_regular_file(path, ec)) return Fail(res, 500, "no such file: " + path);
    // The image is embedded through the text that DescribeImage returns, in the kImageDims space
    // that EmbedTexts also uses.
    out[path] = Vector(Embed(DescribeImage(path), kImageDims));
  }
  Reply(res, out);
}

void ModelServer::EmbedTexts(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  json out = json::object();
  // Uses kImageDims, not kTextDims, so these vectors can be compared with EmbedImages output;
  // duplicate texts collapse to one key.
  for (const auto& text : StringList(body, "texts")) out[text] = Vector(Embed(text, kImageDims));
  Reply(res, out);
}

void ModelServer::Embeddings(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::vector<std::string> inputs;
  auto input = body.find("input");
  // input may be a single string or a list; a single string becomes a batch of one.
  if (input != body.end() && input->is_string()) {
    inputs.push_back(input->get<std::string>());
  } else {
    inputs = StringList(body, "input");
  }
  json data = json::array();
  int64_t tokens = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Token counts are word counts from Words, and prompt and total report the same number.
    tokens += static_cast<int64_t>(Words(inputs[i]).size());
    ordered_json d;
    d["object"] = "embedding";
    d["embedding"] = Vector(Embed(inputs[i], kTextDims));
    d["index"] = i;
    data.push_back(d);
  }
  ordered_json out;
  out["object"] = "list";
  out["data"] = data;
  out["model"] = "bge-m3";
  out["usage"] = {{"prompt_tokens", tokens}, {"total_tokens", tokens}};
  // set_content is used directly so that the ordered_json field order object, data, model, usage
  // is kept.
  res.set_content(out.dump(), "application/json");
}

void ModelServer::Rerank(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::string query = StringField(body, "query");
  std::vector<std::string> docs = StringList(body, "documents");
  size_t top_n = docs.size();
  if (auto it = body.find("top_n"); it != body.end() && it->is_number_integer()) {
    // top_n defaults to every document, and an integer value is clamped into [0, docs.size()]: a
    // negative value returns nothing, and a large one returns all documents.
    top_n = std::min(top_n, static_cast<size_t>(std::max<int64_t>(0, it->get<int64_t>())));
  }
  auto q = Embed(query, kTextDims);
  std::vector<std::pair<float, size_t>> scored;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Above the shared baseline, stretched to [0, 1].
    float cos = Cosine(q, Embed(docs[i], kTextDims));
    // Linear map from cosine to score: kBaseline or below gives 0 and 1 gives 1; if kBaseline were
    // 0.2, a cosine of 0.6 would score 0.4 / 0.8 = 0.5.
    float score = std::clamp((cos - kBaseline) / (1 - kBaseline), 0.0f, 1.0f);
    scored.emplace_back(score, i);
  }
  // A stable sort in descending order keeps tied scores in input order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  json results = json::array();
  for (size_t k = 0; k < top_n; ++k) {
    // k < top_n <= scored.size(), so the index stays in range.
    auto [score, i] = scored[k];
    results.push_back(
        {{"index", i}, {"document", {{"text", docs[i]}}}, {"relevance_score", score}});
  }
  Reply(res, json{{"model", "bge-reranker-v2-m3"}, {"results", results}});
}

void ModelServer::Keyword(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!ParseBody(req, res, body)) return;
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (auto& w : Words(StringField(body, "text"))) {
    // Keeps the first occurrence of each word in its original position; seen only filters repeats.
    if (seen.insert(w).second) words.push_back(w);
  }
  Reply(res, json{{"words", words}});
}

}  // namespace semsearch::devstack
