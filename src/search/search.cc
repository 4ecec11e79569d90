/*
 * Answers the search endpoint. HandleSearch reads the query parameters and picks one of five
 * searches by type. Each search turns the query into an embedding through a model service, or into
 * a text pattern for OCR, and runs a per-user SQL query assembled from fixed lines. It hands the
 * rows to FilterAndGroup, which drops files that are gone or ignored and groups the hits per file.
 * Text search may then rerank each file's best hit and split the query into words, while video and
 * subtitle searches attach frame thumbnails to each hit; any returned error becomes a 400 reply.
 */
#include "search/search.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "core/log.h"
#include "core/path.h"
#include "http/curl_client.h"
#include "http/errors.h"
#include "http/middleware.h"
#include "models/jieba.h"
#include "models/openai_embedding.h"
#include "models/rerank.h"
#include "models/videorag_embedding.h"
#include "search/thumbnail.h"
#include "store/record_ops.h"

namespace semsearch::search {

using Clock = std::chrono::steady_clock;
using store::ViewBgem3Embedding;
using store::ViewBgem3EmbeddingGroup;
using store::ViewImageEmbedding;
using store::ViewImageOcr;
using store::ViewVideoKeyframeEmbedding;
using store::ViewVideoKeyframeEmbeddingGroup;
using store::ViewVideoSubtitleEmbedding;
using store::ViewVideoSubtitleEmbeddingGroup;

namespace {

// Joins the lines with newlines and can add one before the first line and one after the last; for
// example {"a","b"} with only leading set gives "\na\nb". An empty list gives only the leading and
// trailing newlines that were asked for.
std::string JoinLines(std::initializer_list<const char*> lines, bool leading, bool trailing) {
  std::string out = leading ? "\n" : "";
  bool first = true;
  for (const char* l : lines) {
    if (!first) out += "\n";
    out += l;
    first = false;
  }
  if (trailing) out += "\n";
  return out;
}

// The inner step keeps the 1000 chunks nearest by <=> distance. The outer step drops those at
// distance 0.7 or more and folds the rest into one row per file, with arrays ordered nearest first
// and scores reported as 1 - distance (distance 0.25 gives 0.75). Files are ordered by their
// nearest chunk. COUNT(*) OVER() is evaluated before OFFSET/LIMIT, so it counts every matching
// file, not only this page. Placeholders in order: vector, uid, [file id], offset, limit.
std::string TextQuery(bool per_file) {
  return JoinLines(
      {"WITH relaxed_results AS MATERIALIZED (",
       "  SELECT file_id, text_chunk_index, text_chunk_text, page_idx, embedding <=> ? AS score",
       "    FROM bgem3_embeddings",
       per_file ? "    WHERE uid = ? AND file_id = ?" : "    WHERE uid = ?",
       "    ORDER BY score",
       "    LIMIT 1000",
       ") SELECT file_id, COUNT(*) OVER() AS total, array_agg(text_chunk_index ORDER BY score) AS "
       "text_chunk_indexs, array_agg(text_chunk_text ORDER BY score) AS text_chunk_texts, "
       "array_agg(page_idx ORDER BY score) AS page_idxs, array_agg(1-score ORDER BY score) AS scores",
       "  FROM relaxed_results",
       "  WHERE score < 0.7",
       "  GROUP BY file_id ORDER BY MIN(score) OFFSET ? LIMIT ?"},
      true, false);
}

// Built once, on the first call. It yields one row per embedding, not per file, so an image with
// two close embeddings gives two rows; the cut is at distance 0.85.
const std::string& ImageQuery() {
  static const std::string q = JoinLines(
      {"WITH relaxed_results AS MATERIALIZED (",
       "  SELECT file_id, embedding <=> ? AS distance",
       "    FROM image_embedding_v3",
       "    WHERE uid = ?",
       "    ORDER BY distance",
       "    LIMIT 1000",
       ") SELECT file_id, COUNT(*) OVER() AS total, 1-distance AS score",
       "  FROM relaxed_results",
       "  WHERE distance < 0.85",
       "  ORDER BY distance",
       "  OFFSET ? LIMIT ?"},
      true, false);
  return q;
}

// from_line and where_line are spliced in as whole lines, so each must carry its own indentation
// and keyword (FROM ..., WHERE ...). Placeholders: vector, uid, offset, limit.
std::string KeyframeQuery(const char* from_line, const char* where_line) {
  return JoinLines(
      {"WITH relaxed_results AS MATERIALIZED (",
       "  SELECT file_id, second, embedding <=> ? AS score",
       from_line,
       "    WHERE uid = ?",
       "    ORDER BY score",
       "    LIMIT 1000",
       ") SELECT file_id, COUNT(*) OVER() AS total, array_agg(second ORDER BY score) AS seconds, "
       "array_agg(1-score ORDER BY score) AS scores",
       "  FROM relaxed_results",
       where_line,
       "  GROUP BY file_id ORDER BY MIN(score) OFFSET ? LIMIT ?"},
      true, false);
}

// Scores each (file, second) pair. Keyframe hits under distance 0.85 weigh (1 - distance) × 0.7,
// caption hits under 0.5 weigh (1 - distance) × 0.3, and the weights of one second are summed. For
// example, keyframe distance 0.2 plus caption distance 0.4 gives 0.56 + 0.18 = 0.74, and a second
// found only by captions scores below 0.3. Here higher is better, hence DESC. Placeholders: image
// vector, uid, text vector, uid, offset, limit.
const std::string& BlendedVideoQuery() {
  static const std::string q = JoinLines(
      {"WITH embedding_results AS MATERIALIZED (",
       "  SELECT file_id, second, embedding <=> ? AS score, 'embedding' as source",
       "    FROM video_keyframe_embedding_v3",
       "    WHERE uid = ?",
       "    ORDER BY score",
       "    LIMIT 1000",
       "),",
       "caption_results AS MATERIALIZED (",
       "  SELECT file_id, second, embedding <=> ? AS score, 'caption' as source",
       "    FROM video_keyframe_caption_embedding_v3",
       "    WHERE uid = ?",
       "    ORDER BY score",
       "    LIMIT 1000",
       "),",
       "combined_results AS (",
       "  SELECT file_id, second, ((1-score)*0.7) AS weight, source FROM embedding_results WHERE score < 0.85",
       "  UNION ALL",
       "  SELECT file_id, second, ((1-score)*0.3) AS weight, source FROM caption_results WHERE score < 0.5",
       "),",
       "averaged_results AS (",
       "  SELECT file_id, second, SUM(weight) as avg_score",
       "  FROM combined_results",
       "  GROUP BY file_id, second",
       ")",
       "SELECT file_id,",
       "       COUNT(*) OVER() AS total,",
       "       array_agg(second ORDER BY avg_score DESC) AS seconds,",
       "       array_agg(avg_score ORDER BY avg_score DESC) AS scores",
       "FROM averaged_results",
       "GROUP BY file_id",
       "ORDER BY MAX(avg_score) DESC",
       "OFFSET ? LIMIT ?"},
      true, true);
  return q;
}

// Same shape and 0.7 cut as the text query, carrying each subtitle line's text and its start and
// end seconds.
const std::string& SubtitleQuery() {
  static const std::string q = JoinLines(
      {"WITH relaxed_results AS MATERIALIZED (",
       "  SELECT file_id, text, start_second, end_second, embedding <=> ? AS score",
       "    FROM video_subtitle_embedding_v3",
       "    WHERE uid = ?",
       "    ORDER BY score",
       "    LIMIT 1000",
       ") SELECT file_id, COUNT(*) OVER() AS total, array_agg(text ORDER BY score) AS texts, "
       "array_agg(start_second ORDER BY score) AS start_seconds, array_agg(end_second ORDER BY "
       "score) AS end_seconds, array_agg(1-score ORDER BY score) AS scores",
       "  FROM relaxed_results",
       "  WHERE score < 0.7",
       "  GROUP BY file_id ORDER BY MIN(score) OFFSET ? LIMIT ?"},
      true, false);
  return q;
}

// Reads position i of a possibly absent array column. An absent array, or an index past its end,
// yields one shared default-constructed T, so parallel arrays of unequal length never throw.
template <typename T>
const T& At(const std::optional<std::vector<T>>& items, size_t i) {
  static const T kZero{};
  return items && i < items->size() ? (*items)[i] : kZero;
}

template <typename T>
size_t Count(const std::optional<std::vector<T>>& items) {
  return items ? items->size() : 0;
}

// Parses the whole string or nothing: "12.5" gives 12.5, while "12s", "" or an out-of-range value
// give 0.
double SecondText(const std::string& text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

// The id of the user's file at `path` (first by id).
constexpr const char* kFileIdByPathQuery =
    "SELECT id FROM file_metadata WHERE uid = ? AND path = ? ORDER BY id LIMIT 1";

// The rows of a finished statement read as `Row`s.
template <typename Row>
Result<std::vector<Row>> ReadRows(const Result<store::Rows>& rows) {
  if (!rows.ok()) return rows.error();
  return store::ReadRecords<Row>(*rows);
}

// Rows that already are one hit each.
template <typename Row>
std::vector<Row> OneHit(const Row& row) {
  return {row};
}

// Drops the rows of files that are gone or ignored and joins the others with their file records,
// one group per row, its hits made by `expand`.
template <typename Item, typename Row, typename Expand>
Result<SearchResponse<Item>> FilterAndGroup(const FileFilterContext& ctx, Result<std::vector<Row>> rows,
                                            Expand expand) {
  // infos is filled with the file records that ViewGroupRowsExpand pairs with the kept rows. That
  // call also writes res.Total.
  if (!rows.ok()) return rows.error();
  std::vector<store::FileMetadata> infos;
  auto kept = FilterDontExistFile(ctx, std::move(*rows), &infos);
  if (!kept.ok()) return kept.error();
  SearchResponse<Item> res;
  res.Data = ViewGroupRowsExpand<Item>(infos, *kept, expand, &res.Total);
  return res;
}

// Gives each hit the frame addresses of its time range (`range_of`); a hit without frames, or a
// group whose frames cannot be looked up, keeps null.
template <typename Item, typename RangeOf>
void AttachThumbnails(const SearchOptions& options, const std::string& home,
                      std::vector<SearchGroupResponse<Item>>& groups, RangeOf range_of) {
  // Ranges are collected in hit order, so the returned addresses can be matched back to the hits
  // by position.
  for (auto& g : groups) {
    std::vector<ThumbnailRange> ranges;
    for (const auto& item : g.Data) ranges.push_back(range_of(item));
    auto urls = GetThumbnailUrlByRange(options.db, home, static_cast<int64_t>(g.File.ID), ranges,
                                         options.videorag_cache_dir);
    if (!urls.ok()) {
      logging::Error(logging::Embedding(), "get subtitle frame image error", "err", urls.error());
      continue;
    }
    // Stops at the shorter of the two lists. An empty address leaves the hit's field as it was.
    for (size_t i = 0; i < g.Data.size() && i < urls->size(); ++i) {
      if (!(*urls)[i].empty()) g.Data[i].ThumbnailUrls = (*urls)[i];
    }
  }
}

// Echoes the paging values and records the query embedding (t0..t1) and search (t1..t2) times.
template <typename Item>
void FinishResponse(SearchResponse<Item>& res, int64_t offset, int64_t limit,
                    std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point t1,
                    std::chrono::steady_clock::time_point t2) {
  res.Offset = offset;
  res.Limit = limit;
  res.Stat.QueryEmbedding = Seconds(t0, t1);
  res.Stat.Search = Seconds(t1, t2);
}

}  // namespace

// from_chars takes a leading '-' but neither '+' nor whitespace. So "+7" gives 7 and "-7" gives
// -7, while " 7", "7x", "" and a value beyond int64 (a range error) give the fallback.
int64_t ParseIntOr(const std::string& text, int64_t fallback) {
  std::string_view s = text;
  // One optional sign: "+" is skipped here, "-" is read by from_chars; "+-3" is not a number.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return fallback;
  }
  if (s.empty()) return fallback;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return fallback;
  return v;
}

double ParseFloatOr(const std::string& text, double fallback) {
  // strtod would skip leading spaces on its own, so this check is what rejects " 1.5". The end
  // check rejects trailing text such as "1.5x", and ERANGE rejects overflow such as "1e999". errno
  // is cleared first because strtod only sets it on a range error.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return fallback;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return fallback;
  return v;
}

// Nanoseconds divided by 1e9, e.g. 1,500,000 ns gives 0.0015 s.
double Seconds(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1e9;
}

store::Json SearchStat::ToJson() const {
  store::Json j = store::Json::object();
  j["queryEmbedding"] = QueryEmbedding;
  j["findService"] = FindService;
  j["search"] = Search;
  j["rerank"] = Rerank;
  j["words"] = Words;
  return j;
}

// Writes the same five keys, in the same order, as ToJson, streamed instead of built as an object.
// Keep the two in step so both reply paths match.
void SearchStat::Write(JsonText& w) const {
  w.BeginObject();
  w.Key("queryEmbedding");
  w.Double(QueryEmbedding);
  w.Key("findService");
  w.Double(FindService);
  w.Key("search");
  w.Double(Search);
  w.Key("rerank");
  w.Double(Rerank);
  w.Key("words");
  w.Double(Words);
  w.EndObject();
}

// http_ is initialised from options_, the member, not the moved-from parameter. This works because
// options_ is declared before http_.
SearchService::SearchService(SearchOptions options)
    : options_(std::move(options)),
      http_(options_.http != nullptr ? *options_.http : http::CurlClient::Instance()) {}

// The context points at tasks_, so it must not outlive this service. Each search builds a fresh
// one.
FileFilterContext SearchService::FilterContext() {
  FileFilterContext ctx(options_.db);
  ctx.ignore = options_.ignore;
  ctx.user_home_dir = options_.user_home_dir;
  ctx.version = options_.version;
  ctx.tasks = &tasks_;
  return ctx;
}

std::string SearchService::HomeDir(const std::string& uid) const {
  return JoinPath(options_.user_home_dir, uid);
}

Result<SearchResponse<ViewBgem3Embedding>> SearchService::SearchEmbeddings(
    const std::string& uid, const std::string& query, const std::string& /*file_type*/, int64_t limit,
    int64_t offset, bool enable_rerank, double rerank_threshold, int64_t file_id,
    const std::string& path) {
  // Timing marks: t0..t1 embedding, t1..t2 query and filtering, t2..t3 rerank, t3..t4 word split.
  // The embedding runs even when the file lookup below then fails.
  const auto t0 = Clock::now();
  auto vec = models::GetOpenAIBgem3Embedding(options_.models, http_, query);
  if (!vec.ok()) return vec.error();
  const auto t1 = Clock::now();

  // The path is looked up only when the file id is exactly 0. A path that matches nothing leaves
  // file_id at 0.
  if (file_id == 0 && !path.empty()) {
    auto rows = options_.db.Query(kFileIdByPathQuery, uid, path);
    if (!rows.ok()) return rows.error();
    if (rows->size() > 0) file_id = rows->Get<int64_t>(0, "id").value();
  }
  // Traces: fileId 0 with no path, or fileId -1 with no path, is global. fileId 5 searches that
  // file and ignores the path. fileId 0 with an unknown path, or fileId -1 with any path, is an
  // error.
  const bool global = file_id <= 0 && path.empty();
  if (!global && file_id < 1) {
    logging::Error(logging::Embedding(), "fileId or path not found", "fileId", file_id, "path", path);
    return Error("fileId or path not found");
  }
  // Argument order follows TextQuery's placeholders: vector, uid, [file id], offset, limit.
  auto rows = global ? options_.db.Query(TextQuery(false), *vec, uid, offset, limit)
                     : options_.db.Query(TextQuery(true), *vec, uid, file_id, offset, limit);
  auto grouped = FilterAndGroup<ViewBgem3Embedding>(
      FilterContext(), ReadRows<ViewBgem3EmbeddingGroup>(rows),
      [](const ViewBgem3EmbeddingGroup& row) {
        std::vector<ViewBgem3Embedding> items;
        for (size_t i = 0; i < Count(row.Scores.items); ++i) {
          ViewBgem3Embedding item;
          item.FileID = row.FileID;
          item.TextChunkIndex = At(row.TextChunkIndexs.items, i);
          item.TextChunkText = At(row.TextChunkTexts.items, i);
          item.PageIdx = At(row.PageIdxs.items, i);
          item.Score = At(row.Scores.items, i);
          items.push_back(std::move(item));
        }
        return items;
      });
  if (!grouped.ok()) return grouped.error();
  SearchResponse<ViewBgem3Embedding> res = std::move(*grouped);
  const auto t2 = Clock::now();

  // Only the nearest chunk of each file goes to the reranker, and files are then reordered by that
  // score, highest first. stable_sort keeps the SQL order among ties, and an empty group counts as
  // 0. A reranker failure is logged, not returned, and the sort still runs on whatever scores the
  // hits already hold.
  if (enable_rerank) {
    // These are pointers into res.Data, so res.Data must not change size until RerankResults
    // returns.
    std::vector<ViewBgem3Embedding*> firsts;
    for (auto& g : res.Data) {
      if (!g.Data.empty()) firsts.push_back(&g.Data.front());
    }
    if (Status s = RerankResults(query, firsts, rerank_threshold); !s.ok()) {
      logging::Error(logging::Embedding(), "rerank error", "err", s.error());
    }
    auto first_score = [](const SearchGroupResponse<ViewBgem3Embedding>& g) {
      return g.Data.empty() ? 0.0f : g.Data.front().RerankScore;
    };
    std::stable_sort(res.Data.begin(), res.Data.end(), [&](const auto& a, const auto& b) {
      return first_score(a) > first_score(b);
    });
  }
  const auto t3 = Clock::now();

  // A failed word split is only logged: Words is left as it was and the reply still succeeds.
  auto words = models::JiebaCut(options_.models, http_, query);
  if (!words.ok()) {
    logging::Error(logging::Embedding(), "jieba words cut error", "err", words.error(), "text", query);
  } else {
    res.Words = std::move(*words);
  }
  const auto t4 = Clock::now();

  FinishResponse(res, offset, limit, t0, t1, t2);
  // Written after FinishResponse, which only knows the embedding and search marks.
  res.Stat.Rerank = Seconds(t2, t3);
  res.Stat.Words = Seconds(t3, t4);
  return res;
}

Status SearchService::RerankResults(const std::string& query,
                                    std::vector<ViewBgem3Embedding*>& results, double /*threshold*/) {
  // With one item or none the reranker is not called, so scores stay untouched.
  if (results.size() < 2) return OkStatus();
  std::vector<std::string> passages;
  passages.reserve(results.size());
  // passages[i] holds results[i]'s chunk text, so the reply's indexes map straight back to
  // results.
  for (const auto* r : results) passages.push_back(r->TextChunkText);
  auto reranker = models::NewCrossEncoderReranker(options_.models, http_);
  auto reply = reranker.Rerank(query, passages);
  if (!reply.ok()) {
    logging::Debug(logging::Embedding(), "Reranking err", "err", reply.error());
    return reply.error();
  }
  for (const auto& r : reply->results) {
    // Indexes outside the sent list are skipped. Items the reply does not mention keep their
    // earlier score.
    if (r.index >= 0 && static_cast<size_t>(r.index) < results.size()) {
      results[r.index]->RerankScore = r.relevance_score;
    }
  }
  return OkStatus();
}

Result<SearchResponse<ViewImageEmbedding>> SearchService::SearchImageEmbeddings(
    const std::string& uid, const std::string& query, int64_t limit, int64_t offset,
    int64_t /*file_id*/, const std::string& /*path*/) {
  const auto t0 = Clock::now();
  auto vec = models::GetVideoRagTextEmbedding(options_.models, http_, query);
  if (!vec.ok()) return vec.error();
  const auto t1 = Clock::now();

  // rows starts as an empty list and is filled by reference inside the transaction. A read error
  // is handed back as the lambda's status, and a failing status from Transaction ends the search.
  Result<std::vector<ViewImageEmbedding>> rows = std::vector<ViewImageEmbedding>{};
  Status s = options_.db.Transaction([&](store::Tx& tx) -> Status {
    rows = ReadRows<ViewImageEmbedding>(tx.Query(ImageQuery(), *vec, uid, offset, limit));
    if (!rows.ok()) return rows.error();
    return OkStatus();
  });
  if (!s.ok()) return s.error();

  // OneHit makes each embedding row a group of its own, so one file can head several groups.
  auto res = FilterAndGroup<ViewImageEmbedding>(FilterContext(), std::move(rows),
                                                OneHit<ViewImageEmbedding>);
  if (!res.ok()) return res.error();
  FinishResponse(*res, offset, limit, t0, t1, Clock::now());
  return res;
}

Result<SearchResponse<ViewImageOcr>> SearchService::SearchImageOcr(const std::string& uid,
                                                                   const std::string& query,
                                                                   int64_t limit, int64_t offset,
                                                                   int64_t file_id,
                                                                   const std::string& path) {
  const auto t0 = Clock::now();
  // DISTINCT ON keeps the first row of each file in ORDER BY order, and PostgreSQL requires that
  // ORDER BY to start with file_id. ILIKE with the query wrapped in % is a case-insensitive
  // substring match, so "cat" matches "CATALOGUE". A % or _ typed in the query acts as a wildcard.
  std::string sql =
      "SELECT DISTINCT ON (file_id) file_id, text, confidence FROM image_ocrs WHERE uid = ? AND text "
      "ILIKE ?";
  std::vector<store::Arg> args{store::Arg(uid), store::Arg("%" + query + "%")};
  // A positive file id wins over the path. fileId -1 or 0 with a path looks the path up instead.
  if (file_id > 0) {
    sql += " AND file_id = ?";
    args.emplace_back(file_id);
  } else if (!path.empty()) {
    auto rec = options_.db.QueryFirst(kFileIdByPathQuery, uid, path);
    if (!rec.ok()) return rec.error();
    sql += " AND file_id = ?";
    args.emplace_back(rec->Get<int64_t>(0, "id").value());
  }
  // One row per file, the file's first recognised text; files in id order, so that pages over
  // the same texts neither repeat nor skip a file.
  sql += " ORDER BY file_id, id";
  // A negative limit adds no LIMIT clause and an offset of 0 or less adds no OFFSET; both are
  // still echoed as sent. So limit=-1 returns every matching file.
  if (limit >= 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
  }
  if (offset > 0) {
    sql += " OFFSET ?";
    args.emplace_back(offset);
  }
  auto res = FilterAndGroup<ViewImageOcr>(
      FilterContext(), ReadRows<ViewImageOcr>(options_.db.QueryArgs(sql, args)), OneHit<ViewImageOcr>);
  if (!res.ok()) return res.error();
  res->Offset = offset;
  res->Limit = limit;
  // No embedding step here, so only Stat.Search is set; it spans the path lookup and the query.
  res->Stat.Search = Seconds(t0, Clock::now());
  return res;
}

Result<SearchResponse<ViewVideoKeyframeEmbedding>> SearchService::SearchVideoEmbeddings(
    const std::string& uid, const std::string& query, int64_t limit, int64_t offset,
    int64_t /*file_id*/, const std::string& /*path*/, const std::string& video_search_style) {
  const auto t0 = Clock::now();
  // rows holds an error until a branch below replaces it, and every branch does.
  Result<store::Rows> rows = Error("unreachable");
  Clock::time_point t1;
  // "caption" matches a bgem3 vector against caption embeddings with a 0.6 cut. "keyframe" matches
  // the videorag text vector against keyframe embeddings with a 0.85 cut. Any other style, empty
  // included, runs the blended query, which needs both vectors and fails if either model call
  // fails.
  if (video_search_style == "caption") {
    auto vec = models::GetOpenAIBgem3Embedding(options_.models, http_, query);
    if (!vec.ok()) return vec.error();
    t1 = Clock::now();
    rows = options_.db.Query(KeyframeQuery("    FROM video_keyframe_caption_embedding_v3",
                                           "  WHERE score < 0.6"),
                             *vec, uid, offset, limit);
  } else if (video_search_style == "keyframe") {
    auto vec = models::GetVideoRagTextEmbedding(options_.models, http_, query);
    if (!vec.ok()) return vec.error();
    t1 = Clock::now();
    rows = options_.db.Query(
        KeyframeQuery("    FROM video_keyframe_embedding_v3", "  WHERE score < 0.85"), *vec, uid,
        offset, limit);
  } else {
    auto image_vec = models::GetVideoRagTextEmbedding(options_.models, http_, query);
    if (!image_vec.ok()) return image_vec.error();
    auto text_vec = models::GetOpenAIBgem3Embedding(options_.models, http_, query);
    if (!text_vec.ok()) return text_vec.error();
    t1 = Clock::now();
    // Argument order follows BlendedVideoQuery's placeholders.
    rows = options_.db.Query(BlendedVideoQuery(), *image_vec, uid, *text_vec, uid, offset, limit);
  }
  auto res = FilterAndGroup<ViewVideoKeyframeEmbedding>(
      FilterContext(), ReadRows<ViewVideoKeyframeEmbeddingGroup>(rows),
      [](const ViewVideoKeyframeEmbeddingGroup& row) {
        std::vector<ViewVideoKeyframeEmbedding> items;
        for (size_t i = 0; i < Count(row.Scores.items); ++i) {
          ViewVideoKeyframeEmbedding item;
          item.FileID = row.FileID;
          item.Second = At(row.Seconds.items, i);
          item.Score = At(row.Scores.items, i);
          items.push_back(std::move(item));
        }
        return items;
      });
  if (!res.ok()) return res.error();
  // Second is text. SecondText makes it a number, so an unparseable value asks for frames at
  // second 0.
  AttachThumbnails(options_, HomeDir(uid), res->Data, [](const ViewVideoKeyframeEmbedding& item) {
    return KeyframeRange(SecondText(item.Second));
  });
  FinishResponse(*res, offset, limit, t0, t1, Clock::now());
  return res;
}

Result<SearchResponse<ViewVideoSubtitleEmbedding>> SearchService::SearchSubtitleEmbeddings(
    const std::string& uid, const std::string& query, int64_t limit, int64_t offset,
    int64_t /*file_id*/, const std::string& /*path*/) {
  const auto t0 = Clock::now();
  auto vec = models::GetOpenAIBgem3Embedding(options_.models, http_, query);
  if (!vec.ok()) return vec.error();
  const auto t1 = Clock::now();
  auto res = FilterAndGroup<ViewVideoSubtitleEmbedding>(
      FilterContext(),
      ReadRows<ViewVideoSubtitleEmbeddingGroup>(
          options_.db.Query(SubtitleQuery(), *vec, uid, offset, limit)),
      [](const ViewVideoSubtitleEmbeddingGroup& row) {
        std::vector<ViewVideoSubtitleEmbedding> items;
        for (size_t i = 0; i < Count(row.Scores.items); ++i) {
          ViewVideoSubtitleEmbedding item;
          item.FileID = row.FileID;
          item.Text = At(row.Texts.items, i);
          item.StartSecond = At(row.StartSeconds.items, i);
          item.EndSecond = At(row.EndSeconds.items, i);
          item.Score = At(row.Scores.items, i);
          items.push_back(std::move(item));
        }
        return items;
      });
  if (!res.ok()) return res.error();
  AttachThumbnails(options_, HomeDir(uid), res->Data, [](const ViewVideoSubtitleEmbedding& item) {
    // The range starts one second before the subtitle: a line at 12–15 s asks for frames from 11
    // to 15.
    return ThumbnailRange{item.StartSecond - 1, item.EndSecond};
  });
  FinishResponse(*res, offset, limit, t0, t1, Clock::now());
  return res;
}

void SearchService::HandleSearch(http::Context& c) {
  const std::string q = c.Query("q");
  // An absent q and an empty "q=" are both rejected before any model call.
  if (q.empty()) {
    http::Err400(c, Error("query is empty"));
    return;
  }
  const std::string type = c.Query("type");
  const std::string video_search_style = c.Query("video_search_style");
  const std::string path = c.Query("path");
  // Rerank is on when the parameter is absent. When present it must be exactly "true":
  // "rerank=TRUE" or "rerank=" turn it off.
  const bool rerank = !c.HasQuery("rerank") || c.Query("rerank") == "true";
  const double rerank_threshold = ParseFloatOr(c.Query("rerankThreshold"), 0);
  // Defaults: limit 100, offset 0, fileId 0 (no file). Malformed numbers fall back to these
  // instead of failing the request.
  const int64_t limit = ParseIntOr(c.Query("limit"), 100);
  const int64_t offset = ParseIntOr(c.Query("offset"), 0);
  const int64_t file_id = ParseIntOr(c.Query("fileId"), 0);
  const std::string uid = c.GetString(http::kUidKey);

  // Generic over the five Result types; any returned error becomes a 400 carrying that error.
  auto reply = [&c](const auto& res) {
    if (!res.ok()) {
      http::Err400(c, res.error());
      return;
    }
    c.JSONText(200, res->ToJsonText());
  };
  // type is compared case-sensitively. Any other value, empty included, runs the text search, the
  // only one that uses rerank and its threshold.
  if (type == "image") {
    reply(SearchImageEmbeddings(uid, q, limit, offset, file_id, path));
  } else if (type == "video") {
    reply(SearchVideoEmbeddings(uid, q, limit, offset, file_id, path, video_search_style));
  } else if (type == "subtitle") {
    reply(SearchSubtitleEmbeddings(uid, q, limit, offset, file_id, path));
  } else if (type == "ocr") {
    reply(SearchImageOcr(uid, q, limit, offset, file_id, path));
  } else {
    reply(SearchEmbeddings(uid, q, type, limit, offset, rerank, rerank_threshold, file_id, path));
  }
}

void RegisterSearch(http::RouteGroup& embedding_group, std::shared_ptr<SearchService> service) {
  // The handler holds the shared_ptr, so the service lives as long as the route.
  embedding_group.GET("/search", {[service](http::Context& c) { service->HandleSearch(c); }});
}

}  // namespace semsearch::search
