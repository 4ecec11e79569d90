/*
 * Runs the indexing loop. The constructor uses a test's model-service clients when given and
 * otherwise builds real ones over one HTTP client. Start runs RunPass on a thread until it returns
 * kStopped, and Stop sets stop_ under mu_ and wakes cv_, so any Wait returns false. Each pass
 * picks one file with SelectLadderPick, using a cut-off for failed retries built from times kept
 * between passes. HandleFile then checks the ignore rules and whether the file is there, claims
 * it, processes it and records the outcome. NewEmbeddingManager runs the schema steps before the
 * manager exists, so a failed step never starts a thread.
 */
#include "embedding/embedding_manager.h"

#include <ctime>

#include "catalog/catalogue_store.h"
#include "catalog/indexable.h"
#include "core/log.h"
#include "core/path.h"
#include "http/curl_client.h"
#include "models/image_embedding_service.h"
#include "models/langchain_embedding_service.h"
#include "models/video_embedding_service.h"
#include "store/file_work_queue.h"
#include "vindex/embedding_schema.h"

namespace semsearch::embedding {

// Only these four groups come from settings; the waits, clock, opener and start_loop keep their
// defaults.
EmbeddingManagerOptions EmbeddingManagerOptions::FromSettings(const Settings& settings) {
  EmbeddingManagerOptions o;
  o.user_home_dir = settings.user_home_dir;
  o.external_mount_dir = settings.external_mount_dir;
  o.nightly = IsNightly(settings);
  o.models = ModelServiceConfig::FromSettings(settings);
  return o;
}

// Seconds only: to_time_t drops any fraction. Example: tm_gmtoff 19800 gives 19800/3600 = 5 and
// (19800 % 3600)/60 = 30, so the result ends in "+05:30"; -18000 gives "-05:00"; 0 gives "Z".
std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, so / and % below work on a value that is
  // not negative; a negative offset would give negative minutes.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[40];  // wide enough for any long offset
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

// Members are built in declaration order, not list order. indexable_, outage_ and pass_over_ read
// options_ after it has been moved in, which works only because options_ is declared before them.
EmbeddingManager::EmbeddingManager(store::Db db, vindex::PgIndexManager& pgm,
                                   const gateway::UserDirectory* kstapi,
                                   const userconfig::IgnoreRules* um,
                                   EmbeddingManagerOptions options)
    : kstapi_(kstapi),
      db_(std::move(db)),
      um_(um),
      pgm_(pgm),
      options_(std::move(options)),
      indexable_({options_.user_home_dir, um_, options_.nightly, {}}),
      outage_(options_.outage_wait, options_.outage_wait_max),
      pass_over_(options_.pass_over_wait, options_.pass_over_wait_max) {
  // options_.http is not owned; whatever it points to must outlive the clients built here.
  http::Client& http = options_.http != nullptr ? *options_.http : http::CurlClient::Instance();
  text_ = options_.text_service
              ? options_.text_service
              : std::make_shared<models::LangchainEmbeddingService>(options_.models, http);
  image_ = options_.image_service
               ? options_.image_service
               : std::make_shared<models::ImageEmbeddingService>(options_.models, http);
  video_ = options_.video_service
               ? options_.video_service
               : std::make_shared<models::VideoEmbeddingService>(options_.models, http);
}

// Joining here keeps the thread from running against a destroyed manager.
EmbeddingManager::~EmbeddingManager() { Stop(); }

// A second call while the thread runs does nothing. After Stop, stop_ stays true, so a new
// thread's first RunPass returns kStopped at once.
void EmbeddingManager::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { StartEmbedding(); });
}

void EmbeddingManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // The wait in Wait rechecks stop_ under mu_, so notifying after the unlock cannot lose the wake.
  cv_.notify_all();
  // stop_ is checked only at the start of a pass and in Wait, so a file being processed finishes
  // before the join returns.
  if (thread_.joinable()) thread_.join();
}

bool EmbeddingManager::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

// False if stop_ is set before or during the wait; a timeout with stop_ still false gives true.
bool EmbeddingManager::Wait(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [this] { return stop_; });
  return !stop_;
}

void EmbeddingManager::StartEmbedding() {
  // kHandled, kIdle and kError all go straight on to the next pass; only kStopped ends the loop.
  while (RunPass() != PassResult::kStopped) {
  }
}

EmbeddingManager::PassResult EmbeddingManager::RunPass() {
  if (stopping()) return PassResult::kStopped;
  // Failed files: all failures older than the first arrival at their step, later those that
  // ended more than an hour before the latest idle moment. The whole ladder is one statement, so
  // the pass reaches the failed files' step exactly when it picks a failed file or nothing.
  const int64_t now = options_.clock->NowUnix();
  // The cut-off runs through three states. Before the failed step is first reached it is now. Then
  // it is the moment it was first reached. After an idle moment it is that moment less an hour.
  // Example: first reached at 5000, so later passes retry only failures older than 5000. Idle at
  // 9000 gives 5400. Neither time is ever cleared, and once the finish time is set it always wins.
  const int64_t gap = handleFailedFinishTime_ ? *handleFailedFinishTime_ - 3600
                                              : handleFailedBeginTime_.value_or(now);
  // Files whose database writes failed wait out their pause; each step takes its next file.
  const std::vector<uint64_t> paused = pass_over_.Paused(options_.clock->Now());
  auto picked = SelectLadderPick(db_, gap, paused);
  // A selection error is logged and followed by error_wait; kError unless Stop came during the
  // wait.
  if (!picked.ok()) {
    logging::Error(logging::Embedding(), picked.error().message());
    return Wait(options_.error_wait) ? PassResult::kError : PassResult::kStopped;
  }
  if (!picked->has_value() || (*picked)->rung == LadderRung::kFailed) {
    // Set only on the first such pass, so the cut-off stays fixed while the failed files are
    // worked through.
    if (!handleFailedBeginTime_) handleFailedBeginTime_ = now;
  }
  if (picked->has_value()) {
    LadderPick& pick = **picked;
    // Only the office-unscanned step defers scanned PDFs; a PDF chosen by any other step is
    // processed.
    const bool skip_scan_pdf = pick.rung == LadderRung::kNewOfficeUnscanned;
    Status s = HandleFile(EmbeddingOption{skip_scan_pdf}, std::move(pick.info),
                          std::move(pick.addition));
    if (s.ok()) return PassResult::kHandled;
    logging::Error(logging::Embedding(), s.error().message());
    return Wait(options_.error_wait) ? PassResult::kError : PassResult::kStopped;
  }

  // Taken before the wait, so the stored moment is when nothing was found. It is stored only if
  // the wait was not cut short by Stop.
  int64_t idle_at = options_.clock->NowUnix();
  logging::Debug(logging::Embedding(), "wait new file present...");
  if (!Wait(options_.idle_wait)) return PassResult::kStopped;
  handleFailedFinishTime_ = idle_at;
  return PassResult::kIdle;
}

std::optional<std::string> EmbeddingManager::AbsolutePath(const std::string& uid,
                                                          const std::string& path) const {
  return catalog::CataloguedAbsolutePath(options_.user_home_dir, uid, path);
}

// One named ladder step, outside RunPass's cut-off bookkeeping; failedBefore defaults to 0.
Status EmbeddingManager::ProcessNextFile(const EmbeddingOption& options, LadderRung rung,
                                         int64_t failedBefore) {
  // Files whose database writes failed wait out their pause; the step takes its next file.
  const std::vector<uint64_t> paused = pass_over_.Paused(options_.clock->Now());
  auto selected = SelectLadderFile(db_, rung, failedBefore, paused);
  if (!selected.ok()) return selected.error();
  // An empty step is reported as kRecordNotFound, so callers can tell it from a database error.
  if (!selected->has_value()) return Error("record not found", ErrorKind::kRecordNotFound);
  store::FileMetadata info = std::move(**selected);

  // The additions row is looked up by the file's ID after selection; a lookup error is returned
  // before any claim.
  auto addition = catalog::FirstAddition(db_, static_cast<int64_t>(info.ID));
  if (!addition.ok()) return addition.error();
  return HandleFile(options, std::move(info), std::move(*addition));
}

Status EmbeddingManager::HandleFile(const EmbeddingOption& options, store::FileMetadata info,
                                    store::FileAddition addInfo) {
  // 1. Ignored by the user's patterns: drop it with everything derived from it.
  if (indexable_.ByRules(info.UID, info.Path).kind == catalog::Indexability::kIgnored) {
    // An empty reason is passed for ignored files; only gone files carry one.
    ForgetFile(info, "");
    logging::Debug(logging::Embedding(), "ignore it", "filePath", info.Path);
    return OkStatus();
  }
  // 2. Gone from disk (or a directory now, or leading out of the home): forget it. A file that
  // cannot be inspected for another reason keeps everything and fails for now (below).
  ConfinedFile file = OpenCatalogued(info);
  if (file.presence == FilePresence::kGone) {
    logging::Error(logging::Embedding(), "file already not found, skip", "filePath",
                   AbsolutePath(info.UID, info.Path).value_or(info.Path), "reason", file.reason);
    ForgetFile(info, file.reason);
    return OkStatus();
  }
  // 3. Claim.
  store::FileEmbedding claim;
  claim.FileID = static_cast<int64_t>(info.ID);
  claim.Status = store::kStatusProcessing;
  claim.BeginTime = options_.clock->NowUnix();
  auto feId = store::UpsertStatusRecord(db_, claim.FileID, claim.Status, claim.BeginTime);
  // A failed claim passes the file over, so later passes skip it until its pause ends. The error
  // still reaches RunPass, which waits error_wait.
  if (!feId.ok()) {
    PassOverFile(info.ID, feId.error());
    return feId.error();
  }

  // 4-5. Mark, process, unmark.
  progress_.SetMarkFile(info.UID, FileLabel(info.Path, info.Size));
  ProcessOutcome out;
  // A file neither gone nor present, such as an unreadable one, keeps its rows and is recorded as
  // failed without calling any service.
  if (file.presence != FilePresence::kPresent) {
    logging::Error(logging::Embedding(), "cannot inspect file, kept for a later attempt",
                   "fileId", info.ID, "reason", file.reason);
    out = ProcessOutcome::Failed("cannot read file: " + file.reason);
  } else {
    // Any exception becomes a failed outcome, so the mark is cleared and the claim resolved.
    try {
      out = ProcessFile(options, info, addInfo, file);
    } catch (const std::exception& e) {
      out = ProcessOutcome::Failed(std::string("internal error: ") + e.what());
    }
  }
  progress_.SetMarkFile(info.UID, "");

  // 6-7. Outcome.
  return RecordOutcome(*feId, claim.BeginTime, info, out);
}

Result<std::unique_ptr<EmbeddingManager>> NewEmbeddingManager(
    store::Db db, vindex::PgIndexManager& pgm, const gateway::UserDirectory* kstapi,
    const userconfig::IgnoreRules* um, EmbeddingManagerOptions options) {
  if (Status s = vindex::InitEmbeddingSchema(db, pgm); !s.ok()) return s.error();
  if (Status s = InitLadderPick(db); !s.ok()) return s.error();
  // Read before options is moved into the manager.
  const bool start = options.start_loop;
  auto m = std::make_unique<EmbeddingManager>(std::move(db), pgm, kstapi, um, std::move(options));
  if (start) m->Start();
  return m;
}

}  // namespace semsearch::embedding
