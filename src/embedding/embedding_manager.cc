#include "embedding/embedding_manager.h"

#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"
#include "core/path.h"
#include "embedding/image_embedding_service.h"
#include "embedding/langchain_embedding_service.h"
#include "embedding/text_clean.h"
#include "embedding/video_embedding_service.h"
#include "http/curl_client.h"
#include "store/file_catalog.h"
#include "store/file_work_queue.h"
#include "vindex/embedding_schema.h"

namespace semsearch::embedding {

namespace {

constexpr size_t kInsertBatch = 100;

bool IsNotFound(const Error& e) { return e.Is(ErrorKind::kRecordNotFound); }

// The whole image embedding reply as JSON text, for the log.
std::string ImageReplyText(const ProcessImageRes& res) {
  std::string out = "{";
  for (const auto& [path, vec] : res) {
    if (out.size() > 1) out += ',';
    out += store::Json(path).dump(-1, ' ', false, store::Json::error_handler_t::replace);
    out += fmt::format(":[{}]", fmt::join(vec, ","));
  }
  return out + "}";
}

// Multi-row INSERTs of 100 records in one transaction; logs "insert error: <err>" (with the file
// record when given).
template <typename R>
Status InsertAll(const store::Db& db, const std::vector<R>& rows,
                 const store::FileMetadata* metadata = nullptr) {
  if (rows.empty()) return OkStatus();
  Status s = db.Transaction([&](store::Tx& tx) -> Status {
    auto n = store::CreateInBatches(tx, std::span<const R>(rows), kInsertBatch);
    if (!n.ok()) return n.error();
    return OkStatus();
  });
  if (!s.ok() && metadata != nullptr) {
    logging::Error(logging::Embedding(), "insert error: " + s.error().message(), "metadata",
                   metadata->ToJson().dump());
  } else if (!s.ok()) {
    logging::Error(logging::Embedding(), "insert error: " + s.error().message());
  }
  return s;
}

}  // namespace

EmbeddingManagerOptions EmbeddingManagerOptions::FromSettings(const Settings& settings) {
  EmbeddingManagerOptions o;
  o.user_home_dir = settings.user_home_dir;
  o.nightly = IsNightly(settings);
  o.models = ModelServiceConfig::FromSettings(settings);
  return o;
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

EmbeddingManager::EmbeddingManager(store::Db db, vindex::PgIndexManager& pgm,
                                   const gateway::UserDirectory* kstapi,
                                   const userconfig::IgnoreRules* um,
                                   EmbeddingManagerOptions options)
    : kstapi_(kstapi), db_(std::move(db)), um_(um), pgm_(pgm), options_(std::move(options)) {
  http::Client& http = options_.http != nullptr ? *options_.http : http::CurlClient::Instance();
  auto text = std::make_shared<LangchainEmbeddingService>(options_.models, http);
  services_["pdf"] = text;
  services_["text"] = text;
  services_["image"] = std::make_shared<ImageEmbeddingService>(options_.models, http);
  services_["video"] = std::make_shared<VideoEmbeddingService>(options_.models, http);
  for (auto& [type, svc] : options_.services) services_[type] = svc;
}

EmbeddingManager::~EmbeddingManager() { Stop(); }

void EmbeddingManager::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { StartEmbedding(); });
}

void EmbeddingManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool EmbeddingManager::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

bool EmbeddingManager::Wait(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [this] { return stop_; });
  return !stop_;
}

void EmbeddingManager::StartEmbedding() {
  while (RunPass() != PassResult::kStopped) {
  }
}

EmbeddingManager::PassResult EmbeddingManager::RunPass() {
  if (stopping()) return PassResult::kStopped;
  auto outcome = [&](const Status& s) -> std::optional<PassResult> {
    if (s.ok()) return PassResult::kHandled;
    if (IsNotFound(s.error())) return std::nullopt;
    logging::Error(logging::Embedding(), s.error().message());
    return Wait(options_.error_wait) ? PassResult::kError : PassResult::kStopped;
  };
  for (const LadderStep& step : LadderSteps()) {
    if (stopping()) return PassResult::kStopped;
    Status s = startEmbedding(EmbeddingOption{step.skip_scan_pdf}, step.rung);
    if (auto r = outcome(s)) return *r;
  }
  // Failed files: all failures older than the first arrival here, later those that ended more
  // than an hour before the latest idle moment.
  if (!handleFailedBeginTime_) handleFailedBeginTime_ = options_.clock->NowUnix();
  int64_t gap = handleFailedFinishTime_ ? *handleFailedFinishTime_ - 3600 : *handleFailedBeginTime_;
  Status s = startEmbedding(EmbeddingOption{}, LadderRung::kFailed, gap);
  if (auto r = outcome(s)) return *r;

  int64_t idle_at = options_.clock->NowUnix();
  logging::Debug(logging::Embedding(), "wait new file present...");
  if (!Wait(options_.idle_wait)) return PassResult::kStopped;
  handleFailedFinishTime_ = idle_at;
  return PassResult::kIdle;
}

std::optional<std::string> EmbeddingManager::AbsolutePath(const std::string& uid,
                                                          const std::string& path) const {
  std::string home = JoinPath(options_.user_home_dir, uid);
  std::string abs = JoinPath(home, path);
  // A catalogue path never leaves its owner's home.
  if (uid.empty() || uid.find('/') != std::string::npos || uid == "." || uid == ".." ||
      abs.size() <= home.size() || abs.compare(0, home.size(), home) != 0 || abs[home.size()] != '/') {
    return std::nullopt;
  }
  return abs;
}

Status EmbeddingManager::startEmbedding(const EmbeddingOption& options, LadderRung rung,
                                        int64_t failedBefore) {
  auto selected = SelectLadderFile(db_, rung, failedBefore);
  if (!selected.ok()) return selected.error();
  if (!selected->has_value()) return Error("record not found", ErrorKind::kRecordNotFound);
  store::FileMetadata info = std::move(**selected);

  auto addition = db_.QueryFirst(
      "SELECT * FROM file_additions WHERE file_id = ? ORDER BY id LIMIT 1", info.ID);
  if (!addition.ok()) return addition.error();
  store::FileAddition addInfo;
  if (Status s = store::ReadRecord(*addition, 0, &addInfo); !s.ok()) return s;

  // 1. Ignored by the user's patterns: drop it with everything derived from it.
  if (um_ != nullptr && um_->IgnoreMatch(info.UID, info.Path)) {
    (void)store::DeleteFileMetdata(db_, {info.ID});
    logging::Debug(logging::Embedding(), "ignore it", "filePath", info.Path);
    return OkStatus();
  }
  // 2. Gone from disk (or a directory now).
  auto abs = AbsolutePath(info.UID, info.Path);
  struct stat st{};
  if (!abs || ::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    (void)store::DeleteFileMetdata(db_, {info.ID});
    logging::Error(logging::Embedding(), "file already not found, skip", "filePath",
                   abs.value_or(info.Path));
    return OkStatus();
  }
  // 3. Claim.
  store::FileEmbedding claim;
  claim.FileID = static_cast<int64_t>(info.ID);
  claim.Status = store::kStatusProcessing;
  claim.BeginTime = options_.clock->NowUnix();
  auto feId = store::UpsertStatusRecord(db_, claim.FileID, claim.Status, claim.BeginTime);
  if (!feId.ok()) return feId.error();

  // 4-5. Mark, process, unmark.
  progress_.SetMarkFile(info.UID, FileLabel(info.Path, info.Size));
  ProcessOutcome out = processFile(options, *feId, info, addInfo);
  progress_.SetMarkFile(info.UID, "");

  // 6-7. Outcome.
  store::FileEmbedding done = claim;
  switch (out.kind) {
    case ProcessOutcome::kDone:
      done.Status = store::kStatusFinish;
      done.Error = std::string();
      break;
    case ProcessOutcome::kNotSupported:
      done.Status = store::kStatusNotSupported;
      break;
    case ProcessOutcome::kTempSkip:
      done.Status = store::kStatusPending;
      break;
    case ProcessOutcome::kFailed:
      done.Status = store::kStatusFailed;
      done.Error = out.error;
      break;
  }
  done.EndTime = options_.clock->NowUnix();
  return store::Update(db_, done, store::Where("id = ?", *feId));
}

ProcessOutcome EmbeddingManager::processFile(const EmbeddingOption& options, uint64_t /*feId*/,
                                             const store::FileMetadata& info,
                                             const store::FileAddition& addInfo) {
  if (options_.nightly && info.Path.starts_with("Pictures/")) return ProcessOutcome::NotSupported();
  auto abs = AbsolutePath(info.UID, info.Path);
  if (!abs) return ProcessOutcome::Failed("file already not found");
  const std::string fileType = detectFileType(*abs);
  auto it = services_.find(fileType);
  if (it == services_.end()) return ProcessOutcome::NotSupported();
  const EmbeddingService& svc = *it->second;
  const bool scanned = addInfo.ScanPDF.valid && addInfo.ScanPDF.value;
  if (fileType == "pdf" && scanned && options.SkipScanPDF) return ProcessOutcome::TempSkip();

  progress_.SetCurrentFile(info.UID, FileLabel(info.Path, info.Size),
                           Rfc3339Local(options_.clock->Now()));
  struct Unmark {
    ProgressCache& p;
    const std::string& uid;
    ~Unmark() { p.ClearCurrentFile(uid); }
  } unmark{progress_, info.UID};

  logging::Debug(logging::Embedding(), "process file", "filepath", *abs, "fileType", fileType,
                 "size", static_cast<double>(info.Size) / 1048576.0);

  if (fileType == "pdf" || fileType == "text") {
    auto chunks = svc.GetTextEmbedding("", *abs);
    if (!chunks.ok()) {
      logging::Error(logging::Embedding(), "failed to get embeddings", "err", chunks.error());
      return ProcessOutcome::Failed("failed to get embeddings: " + chunks.error().message());
    }
    if (Status s = storeFileWithBGEM3Embeddings(info.UID, info, *chunks); !s.ok()) {
      return ProcessOutcome::Failed("failed to store embeddings: " + s.error().message());
    }
    return ProcessOutcome::Done();
  }

  if (fileType == "image") {
    auto exists = [&](const char* table) {
      auto rows = db_.Query(std::string("SELECT id FROM ") + table +
                                " WHERE file_id = ? ORDER BY id LIMIT 1",
                            info.ID);
      if (!rows.ok()) {
        logging::Error(logging::Embedding(), "check image ocr error", "err", rows.error(), "fileId",
                       info.ID);
        return false;
      }
      return !rows->empty();
    };
    if (!exists("image_embedding_v3")) {
      auto res = svc.GetImageEmbedding({*abs});
      if (!res.ok()) {
        logging::Error(logging::Embedding(), "failed to get image embeddings", "err", res.error());
        return ProcessOutcome::Failed("failed to get image embeddings: " + res.error().message());
      }
      auto vec = res->find(*abs);
      if (vec == res->end()) {
        logging::Error(logging::Embedding(), "embedding not found!", "filepath", *abs, "res",
                       ImageReplyText(*res));
        return ProcessOutcome::Failed("embedding not found.");
      }
      if (Status s = storeImageEmbeddings(info.UID, info, vec->second); !s.ok()) {
        return ProcessOutcome::Failed("failed to store embeddings: " + s.error().message());
      }
    }
    if (!exists("image_ocrs")) {
      auto ocr = svc.GetImageOcr(*abs);
      if (!ocr.ok()) {
        logging::Error(logging::Embedding(), "failed to get ocr", "err", ocr.error());
        return ProcessOutcome::Failed("failed to get ocr: " + ocr.error().message());
      }
      if (Status s = storeImageOcr(info.UID, info, ocr->results); !s.ok()) {
        return ProcessOutcome::Failed("failed to store ocr: " + s.error().message());
      }
    }
    return ProcessOutcome::Done();
  }

  // video
  auto res = svc.GetVideoEmbedding(*abs);
  if (!res.ok()) {
    logging::Error(logging::Embedding(), "failed to get video embeddings", "err", res.error());
    return ProcessOutcome::Failed("failed to get video embeddings: " + res.error().message());
  }
  for (auto store_fn : {&EmbeddingManager::storeVideoKeyframeEmbeddings,
                        &EmbeddingManager::storeVideoSubtitleEmbeddings,
                        &EmbeddingManager::storeVideoKeyframeCaptionEmbeddings}) {
    if (Status s = (this->*store_fn)(info.UID, info, *res); !s.ok()) {
      return ProcessOutcome::Failed("failed to store embeddings: " + s.error().message());
    }
  }
  return ProcessOutcome::Done();
}

Status EmbeddingManager::storeFileWithBGEM3Embeddings(const std::string& uid,
                                                      const store::FileMetadata& metadata,
                                                      const std::vector<TextChunk>& chunks) {
  std::vector<store::Bgem3Embedding> rows;
  rows.reserve(chunks.size());
  for (const auto& c : chunks) {
    store::Bgem3Embedding r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.TextChunkIndex = c.index;
    r.TextChunkText = CleanTextForDatabase(c.text);
    r.PageIdx = c.metadata.page_idx;
    r.Embedding = c.embedding;
    rows.push_back(std::move(r));
  }
  return InsertAll(db_, rows, &metadata);
}

Status EmbeddingManager::storeImageEmbeddings(const std::string& uid,
                                              const store::FileMetadata& metadata,
                                              const std::vector<float>& imageEmbedding) {
  store::ImageEmbeddingV3 r;
  r.FileID = static_cast<int64_t>(metadata.ID);
  r.UID = uid;
  r.Embedding = imageEmbedding;
  auto id = store::Create(db_, r);
  if (!id.ok()) return id.error();
  return OkStatus();
}

Status EmbeddingManager::storeImageOcr(const std::string& uid, const store::FileMetadata& metadata,
                                       const std::vector<ProcessImageOcrData>& results) {
  std::vector<store::ImageOcr> rows;
  for (const auto& line : results) {
    store::ImageOcr r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.Text = line.text;
    r.Confidence = line.confidence;
    if (!line.bbox_absent) r.Bbox.boxes = line.bbox;
    rows.push_back(std::move(r));
  }
  if (rows.empty()) {
    // One empty line marks the OCR half as done (bbox stored as JSON null).
    store::ImageOcr r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    rows.push_back(std::move(r));
  }
  return InsertAll(db_, rows);
}

Status EmbeddingManager::storeVideoKeyframeEmbeddings(const std::string& uid,
                                                      const store::FileMetadata& metadata,
                                                      const ProcessVideoRes& res) {
  std::vector<store::VideoKeyframeEmbeddingV3> rows;
  for (const auto& [second, vec] : res.keyframe_embeddings) {
    store::VideoKeyframeEmbeddingV3 r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.Second = second;
    r.Embedding = vec;
    rows.push_back(std::move(r));
  }
  return InsertAll(db_, rows);
}

Status EmbeddingManager::storeVideoSubtitleEmbeddings(const std::string& uid,
                                                      const store::FileMetadata& metadata,
                                                      const ProcessVideoRes& res) {
  std::vector<store::VideoSubtitleEmbeddingV3> rows;
  for (const auto& t : res.transcriptions) {
    store::VideoSubtitleEmbeddingV3 r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.Text = t.text;
    r.StartSecond = t.start;
    r.EndSecond = t.end;
    r.Embedding = t.embedding;
    rows.push_back(std::move(r));
  }
  return InsertAll(db_, rows);
}

Status EmbeddingManager::storeVideoKeyframeCaptionEmbeddings(const std::string& uid,
                                                             const store::FileMetadata& metadata,
                                                             const ProcessVideoRes& res) {
  std::vector<store::VideoKeyframeCaptionEmbeddingV3> rows;
  for (const auto& c : res.keyframe_captions) {
    store::VideoKeyframeCaptionEmbeddingV3 r;
    r.FileID = static_cast<int64_t>(metadata.ID);
    r.UID = uid;
    r.Text = c.caption;
    r.Second = c.second;
    r.Embedding = c.embedding;
    rows.push_back(std::move(r));
  }
  return InsertAll(db_, rows);
}

Result<std::unique_ptr<EmbeddingManager>> NewEmbeddingManager(
    store::Db db, vindex::PgIndexManager& pgm, const gateway::UserDirectory* kstapi,
    const userconfig::IgnoreRules* um, EmbeddingManagerOptions options) {
  if (Status s = vindex::InitEmbeddingSchema(db, pgm); !s.ok()) return s.error();
  const bool start = options.start_loop;
  auto m = std::make_unique<EmbeddingManager>(std::move(db), pgm, kstapi, um, std::move(options));
  if (start) m->Start();
  return m;
}

}  // namespace semsearch::embedding
