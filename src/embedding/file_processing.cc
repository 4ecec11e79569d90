// The per-file processing: the kind's model service is called (by path, with the file checked
// before and after, or with the bytes of the checked file), and each family of rows it produces
// replaces the file's earlier rows of that family.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/indexable.h"
#include "core/log.h"
#include "core/path.h"
#include "embedding/embedding_manager.h"
#include "embedding/text_clean.h"
#include "store/file_kind.h"
#include "store/schema.h"

namespace semsearch::embedding {
namespace {

// Threshold for replacing a family in one statement instead of a transaction, and also the batch
// size of the multi-row INSERTs inside that transaction.
constexpr size_t kInsertBatch = 100;

// The whole image embedding reply as JSON text, for the log.
std::string ImageReplyText(const ProcessImageRes& res) {
  // Builds the object by hand. Paths are dumped with the replace handler so invalid UTF-8 cannot
  // throw, and vectors are joined with commas, giving for example {"/a.jpg":[0.1,0.2]}.
  std::string out = "{";
  for (const auto& [path, vec] : res) {
    // out holds only "{" until the first entry is written, so a comma goes in front of every entry
    // after the first.
    if (out.size() > 1) out += ',';
    out += store::Json(path).dump(-1, ' ', false, store::Json::error_handler_t::replace);
    out += fmt::format(":[{}]", fmt::join(vec, ","));
  }
  return out + "}";
}

// Up to 100 rows (the usual case): the deletion as a data-modifying WITH of the INSERT. One
// statement is atomic by itself and costs one round trip instead of four (BEGIN, DELETE, INSERT,
// COMMIT).
template <typename R>
Status ReplaceInOneStatement(const store::Db& db, uint64_t file_id, const std::vector<R>& rows) {
  const std::string table = store::QuoteIdentifier(R::Schema().table.name);
  // The first argument binds the DELETE's file_id placeholder, and the per-row value lists follow
  // it.
  std::vector<store::Arg> args{store::Arg(file_id)};
  // With no rows the family is simply emptied, so the file keeps no stale rows of that table.
  if (rows.empty()) {
    auto gone = db.QueryArgs(store::Sql("DELETE FROM " + table + " WHERE file_id = ?"), args);
    if (!gone.ok()) return gone.error();
    return OkStatus();
  }
  // One timestamp serves every row of this write.
  const int64_t now = db.clock().NowUnix();
  std::vector<std::string> columns;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::optional<std::string>> values;
    // Works on a copy so the caller's rows keep their IDs.
    R copy = rows[i];
    copy.ID = 0;  // the database numbers the rows
    // Only the first row fills the column list, so the column names are gathered once and every
    // row's values follow that order.
    store::internal::InsertValues(copy, now, i == 0 ? &columns : nullptr, &values);
    // Each row becomes one list argument, which matches one "?" in the VALUES part.
    args.push_back(store::Arg::List(std::move(values)));
  }
  // PostgreSQL runs a data-modifying WITH even when the main query never references it, so the
  // delete and the insert happen together.
  std::string sql = "WITH gone AS (DELETE FROM " + table + " WHERE file_id = ?) INSERT INTO " +
                    table + " (";
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) sql += ',';
    sql += store::QuoteIdentifier(columns[c]);
  }
  sql += ") VALUES ";
  // For three rows this appends "?,?,?", one placeholder per row list.
  for (size_t i = 0; i < rows.size(); ++i) sql += i == 0 ? "?" : ",?";
  auto written = db.QueryArgs(store::Sql(sql), args);
  if (!written.ok()) return written.error();
  return OkStatus();
}

// Atomically: deletes the file's rows of R's table, then inserts `rows` in multi-row INSERTs of
// 100 (more than 100 rows in one transaction). Logs "insert error: <err>" (with the file record
// when given) on failure.
template <typename R>
Status ReplaceFamily(const store::Db& db, uint64_t file_id, const std::vector<R>& rows,
                     const store::FileMetadata* metadata = nullptr) {
  // For 250 rows this takes the transaction path: one DELETE, then INSERTs of 100, 100 and 50. For
  // 40 rows it takes the single statement.
  Status s = rows.size() <= kInsertBatch ? ReplaceInOneStatement(db, file_id, rows)
                                         : db.Transaction([&](store::Tx& tx) -> Status {
    auto gone = tx.Exec(store::Sql("DELETE FROM " + store::QuoteIdentifier(R::Schema().table.name) +
                                   " WHERE file_id = ?"),
                        file_id);
    if (!gone.ok()) return gone.error();
    auto n = store::CreateInBatches(tx, std::span<const R>(rows), kInsertBatch);
    if (!n.ok()) return n.error();
    return OkStatus();
  });
  // Only callers that pass metadata get the file record in the log. Of the callers here, only the
  // text chunk store does.
  if (!s.ok() && metadata != nullptr) {
    logging::Error(logging::Embedding(), "insert error: " + s.error().message(), "metadata",
                   metadata->ToJson().dump(-1, ' ', false, store::Json::error_handler_t::replace));
  } else if (!s.ok()) {
    logging::Error(logging::Embedding(), "insert error: " + s.error().message());
  }
  return s;
}

// Unavailable and timeout errors become an Unreachable outcome, which RecordOutcome records as
// pending and uses to pause the loop. Every other error marks the file as failed.
bool ServiceUnreachable(const Error& err) {
  return err.Is(ErrorKind::kUnavailable) || err.Is(ErrorKind::kTimeout);
}

}  // namespace

// Opens the catalogued file inside a view rooted at the user's home directory. An AbsolutePath
// failure counts as gone and outside. A view that cannot be built gives kUnknown, which
// ProcessFile reports as a read failure rather than a gone file.
ConfinedFile EmbeddingManager::OpenCatalogued(const store::FileMetadata& info) const {
  auto abs = AbsolutePath(info.UID, info.Path);
  if (!abs) {
    ConfinedFile f;
    f.presence = FilePresence::kGone;
    f.outside = true;
    f.reason = info.Path + ": " + kFileNotExist;
    return f;
  }
  std::vector<std::string> allowed;
  // The external mount directory is allowed only when it is absolute, for example "/mnt/ext". A
  // relative value is ignored.
  if (!options_.external_mount_dir.empty() && options_.external_mount_dir[0] == '/') {
    allowed.push_back(CleanPath(options_.external_mount_dir));
  }
  auto view = BasePathFs::NewBasePathFs(JoinPath(options_.user_home_dir, info.UID), allowed);
  if (!view.ok()) {
    ConfinedFile f;
    f.presence = FilePresence::kUnknown;
    f.reason = view.error().message();
    return f;
  }
  // An injected opener in the options takes the place of OpenConfined.
  return options_.open_file ? options_.open_file(*view, *abs) : OpenConfined(*view, *abs);
}

ProcessOutcome EmbeddingManager::ServiceFailure(const std::string& message, const Error& err) const {
  // The message joins the caller's text and the error, for example "failed to get ocr: <error
  // text>".
  if (ServiceUnreachable(err)) return ProcessOutcome::Unreachable(message + ": " + err.message());
  return ProcessOutcome::Failed(message + ": " + err.message());
}

std::optional<ProcessOutcome> EmbeddingManager::Recheck(const ConfinedFile& file,
                                                        const std::string& path,
                                                        const store::FileMetadata& info) const {
  // nullopt means the path still names the checked file, so a service's reply can be used.
  if (file.SameAs(path)) return std::nullopt;
  // The path no longer names the file that was checked: whatever a service read is dropped.
  ConfinedFile now = OpenCatalogued(info);
  // After a swap the file is opened again. If it is gone now, the outcome is Gone and the file is
  // forgotten. Otherwise the outcome is Changed, which is stored as pending so the file is queued
  // again.
  if (now.presence == FilePresence::kGone) {
    return ProcessOutcome::Gone(now.reason.empty() ? path + " was replaced" : now.reason);
  }
  return ProcessOutcome::Changed(path + " was replaced while it was processed");
}

bool EmbeddingManager::EmbeddingExists(const char* table, const store::FileMetadata& info) const {
  // Rows older than the file's last catalogued change belong to an earlier version of it (a
  // row without a creation time counts as current).
  auto rows = db_.Query(store::Sql(std::string("SELECT id FROM ") + table +
                                   " WHERE file_id = ? AND (created_at IS NULL OR created_at > ?)"
                                   " ORDER BY id LIMIT 1"),
                        info.ID, info.ModifyTime);
  // A failed query reports "no rows", so that family is computed again rather than skipped.
  if (!rows.ok()) {
    logging::Error(logging::Embedding(), "check image ocr error", "err", rows.error(), "fileId",
                   info.ID);
    return false;
  }
  // LIMIT 1 is enough, because one current row shows the family is already done for this version
  // of the file.
  return !rows->empty();
}

ProcessOutcome EmbeddingManager::ProcessFile(const EmbeddingOption& options, uint64_t /*feId*/,
                                             const store::FileMetadata& info,
                                             const store::FileAddition& addInfo) {
  ConfinedFile file = OpenCatalogued(info);
  // Only a file known to be gone is forgotten. Any other state that is not present fails with the
  // reason given.
  if (file.presence == FilePresence::kGone) return ProcessOutcome::Gone(file.reason);
  if (file.presence != FilePresence::kPresent) {
    return ProcessOutcome::Failed("cannot read file: " + file.reason);
  }
  return ProcessFile(options, info, addInfo, file);
}

ProcessOutcome EmbeddingManager::ProcessFile(const EmbeddingOption& options,
                                             const store::FileMetadata& info,
                                             const store::FileAddition& addInfo,
                                             const ConfinedFile& file) {
  // Paths hidden in the nightly build are reported as not supported before any service is called.
  if (catalog::HiddenInNightly(options_.nightly, info.Path)) return ProcessOutcome::NotSupported();
  auto abs = AbsolutePath(info.UID, info.Path);
  if (!abs) return ProcessOutcome::Gone(info.Path + ": " + kFileNotExist);
  const store::FileKind kind = store::FileKindOfPath(*abs);
  if (kind == store::FileKind::kUnsupported) return ProcessOutcome::NotSupported();
  // ScanPDF counts only when it is both valid and true, so a PDF that has not been checked is
  // processed.
  const bool scanned = addInfo.ScanPDF.valid && addInfo.ScanPDF.value;
  // TempSkip is stored as pending, so a scanned PDF waits until SkipScanPDF is turned off.
  if (kind == store::FileKind::kPdf && scanned && options.SkipScanPDF) {
    return ProcessOutcome::TempSkip();
  }

  // Unmark's destructor clears the current file on every return below, including the early ones.
  progress_.SetCurrentFile(info.UID, FileLabel(info.Path, info.Size),
                           Rfc3339Local(options_.clock->Now()));
  struct Unmark {
    ProgressCache& p;
    const std::string& uid;
    ~Unmark() { p.ClearCurrentFile(uid); }
  } unmark{progress_, info.UID};

  logging::Debug(logging::Embedding(), "process file", "filepath", *abs, "fileType",
                 store::FileKindName(kind), "size", static_cast<double>(info.Size) / 1048576.0);

  // The services handed a path read the file themselves: the path must name the checked file
  // when it is sent and still name it when the reply is used.
  if (auto changed = Recheck(file, *abs, info)) return *changed;

  // Every supported kind other than image and video goes to the text service. The text argument is
  // empty because that service reads the file by path.
  if (kind != store::FileKind::kImage && kind != store::FileKind::kVideo) {
    auto chunks = text_->GetTextEmbedding("", *abs);
    if (!chunks.ok()) {
      logging::Error(logging::Embedding(), "failed to get embeddings", "err", chunks.error());
      return ServiceFailure("failed to get embeddings", chunks.error());
    }
    // The file is checked again after the reply, so chunks read from a replaced file are not
    // stored.
    if (auto changed = Recheck(file, *abs, info)) return *changed;
    if (Status s = StoreFileWithBGEM3Embeddings(info.UID, info, *chunks); !s.ok()) {
      return ProcessOutcome::Failed("failed to store embeddings: " + s.error().message());
    }
    return ProcessOutcome::Done();
  }

  if (kind == store::FileKind::kImage) {
    // The embedding and the OCR are skipped one by one when current rows exist, so a file whose
    // OCR failed only has its OCR redone on the next pass.
    if (!EmbeddingExists("image_embedding_v3", info)) {
      auto res = image_->GetImageEmbedding({*abs});
      if (!res.ok()) {
        logging::Error(logging::Embedding(), "failed to get image embeddings", "err", res.error());
        return ServiceFailure("failed to get image embeddings", res.error());
      }
      if (auto changed = Recheck(file, *abs, info)) return *changed;
      // The reply is keyed by the path exactly as it was sent, so the lookup uses the same
      // absolute path.
      auto vec = res->find(*abs);
      if (vec == res->end()) {
        logging::Error(logging::Embedding(), "embedding not found!", "filepath", *abs, "res",
                       ImageReplyText(*res));
        return ProcessOutcome::Failed("embedding not found.");
      }
      if (Status s = StoreImageEmbeddings(info.UID, info, vec->second); !s.ok()) {
        return ProcessOutcome::Failed("failed to store embeddings: " + s.error().message());
      }
    }
    if (!EmbeddingExists("image_ocrs", info)) {
      // The upload reads the checked file's own bytes.
      auto ocr = image_->GetImageOcrOfOpenFile(*abs, file.fd.get());
      if (!ocr.ok()) {
        logging::Error(logging::Embedding(), "failed to get ocr", "err", ocr.error());
        return ServiceFailure("failed to get ocr", ocr.error());
      }
      if (Status s = StoreImageOcr(info.UID, info, ocr->results); !s.ok()) {
        return ProcessOutcome::Failed("failed to store ocr: " + s.error().message());
      }
    }
    return ProcessOutcome::Done();
  }

  // video
  auto res = video_->GetVideoEmbedding(*abs);
  // Video goes through the same sequence as text: call by path, check again, then store.
  if (!res.ok()) {
    logging::Error(logging::Embedding(), "failed to get video embeddings", "err", res.error());
    return ServiceFailure("failed to get video embeddings", res.error());
  }
  if (auto changed = Recheck(file, *abs, info)) return *changed;
  // The three families are stored in order and the first failure stops the loop. Families stored
  // before it keep their new rows.
  for (auto store_fn : {&EmbeddingManager::StoreVideoKeyframeEmbeddings,
                        &EmbeddingManager::StoreVideoSubtitleEmbeddings,
                        &EmbeddingManager::StoreVideoKeyframeCaptionEmbeddings}) {
    if (Status s = (this->*store_fn)(info.UID, info, *res); !s.ok()) {
      return ProcessOutcome::Failed("failed to store embeddings: " + s.error().message());
    }
  }
  return ProcessOutcome::Done();
}

Status EmbeddingManager::StoreFileWithBGEM3Embeddings(const std::string& uid,
                                                      const store::FileMetadata& metadata,
                                                      const std::vector<TextChunk>& chunks) {
  std::vector<store::Bgem3Embedding> rows;
  rows.reserve(chunks.size());
  for (const auto& c : chunks) {
    store::Bgem3Embedding r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.TextChunkIndex = c.index;
    // Chunk text is cleaned before storage, and the index and page index are kept as the service
    // gave them.
    r.TextChunkText = CleanTextForDatabase(c.text);
    r.PageIdx = c.metadata.page_idx;
    r.Embedding = c.embedding;
    rows.push_back(std::move(r));
  }
  return ReplaceFamily(db_, metadata.ID, rows, &metadata);
}

Status EmbeddingManager::StoreImageEmbeddings(const std::string& uid,
                                              const store::FileMetadata& metadata,
                                              const std::vector<float>& imageEmbedding) {
  store::ImageEmbeddingV3 r;
  r.FileID = static_cast<int64_t>(metadata.ID);
  r.UID = uid;
  r.Embedding = imageEmbedding;
  // An image has exactly one embedding row, so its family is replaced with a single row.
  return ReplaceFamily(db_, metadata.ID, std::vector<store::ImageEmbeddingV3>{std::move(r)});
}

Status EmbeddingManager::StoreImageOcr(const std::string& uid, const store::FileMetadata& metadata,
                                       const std::vector<ProcessImageOcrData>& results) {
  std::vector<store::ImageOcr> rows;
  for (const auto& line : results) {
    store::ImageOcr r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.Text = ValidUtf8(line.text);
    r.Confidence = line.confidence;
    // A line without a bounding box leaves Bbox at its default.
    if (!line.bbox_absent) r.Bbox.boxes = line.bbox;
    rows.push_back(std::move(r));
  }
  // With no OCR lines, one empty row is stored so that EmbeddingExists finds it and OCR is not
  // requested again.
  if (rows.empty()) {
    // One empty line marks the OCR half as done (bbox stored as JSON null).
    store::ImageOcr r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    rows.push_back(std::move(r));
  }
  return ReplaceFamily(db_, metadata.ID, rows);
}

Status EmbeddingManager::StoreVideoKeyframeEmbeddings(const std::string& uid,
                                                      const store::FileMetadata& metadata,
                                                      const ProcessVideoRes& res) {
  std::vector<store::VideoKeyframeEmbeddingV3> rows;
  // One row per keyframe. An empty map only deletes the earlier rows.
  for (const auto& [second, vec] : res.keyframe_embeddings) {
    store::VideoKeyframeEmbeddingV3 r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.Second = ValidUtf8(second);
    r.Embedding = vec;
    rows.push_back(std::move(r));
  }
  return ReplaceFamily(db_, metadata.ID, rows);
}

Status EmbeddingManager::StoreVideoSubtitleEmbeddings(const std::string& uid,
                                                      const store::FileMetadata& metadata,
                                                      const ProcessVideoRes& res) {
  std::vector<store::VideoSubtitleEmbeddingV3> rows;
  // One row per transcription, keeping its start and end seconds.
  for (const auto& t : res.transcriptions) {
    store::VideoSubtitleEmbeddingV3 r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.Text = ValidUtf8(t.text);
    r.StartSecond = t.start;
    r.EndSecond = t.end;
    r.Embedding = t.embedding;
    rows.push_back(std::move(r));
  }
  return ReplaceFamily(db_, metadata.ID, rows);
}

Status EmbeddingManager::StoreVideoKeyframeCaptionEmbeddings(const std::string& uid,
                                                             const store::FileMetadata& metadata,
                                                             const ProcessVideoRes& res) {
  std::vector<store::VideoKeyframeCaptionEmbeddingV3> rows;
  // One row per keyframe caption, with the caption and its second made into valid UTF-8.
  for (const auto& c : res.keyframe_captions) {
    store::VideoKeyframeCaptionEmbeddingV3 r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.Text = ValidUtf8(c.caption);
    r.Second = ValidUtf8(c.second);
    r.Embedding = c.embedding;
    rows.push_back(std::move(r));
  }
  return ReplaceFamily(db_, metadata.ID, rows);
}

}  // namespace semsearch::embedding
