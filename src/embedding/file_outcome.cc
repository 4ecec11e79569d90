// What happens after a file was processed: its status is recorded (only while its claim is still
// the current one), a gone file is forgotten, an outage of the model services pauses the loop,
// and a file whose database writes fail is passed over for a while.
#include <fmt/format.h>

#include "core/log.h"
#include "embedding/embedding_manager.h"
#include "embedding/text_clean.h"
#include "catalog/catalogue_store.h"

namespace semsearch::embedding {
namespace {

// Stored when the outcome itself could not be written: short, fixed and always storable.
constexpr const char* kOutcomeNotRecorded = "failed to record the outcome";

std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{:.1f}s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

void EmbeddingManager::PassOverFile(uint64_t file_id, const Error& err) {
  auto pause = pass_over_.Add(file_id, options_.clock->Now());
  logging::Error(logging::Embedding(), "database write failed, file passed over for a while",
                 "fileId", file_id, "pause", Seconds(pause), "err", err);
}

void EmbeddingManager::ForgetFile(const store::FileMetadata& info, const std::string& why) {
  Status s = catalog::DeleteFilesWithDerivedRows(db_, {info.ID});
  if (!s.ok()) {
    PassOverFile(info.ID, s.error());
    return;
  }
  if (!why.empty()) logging::Debug(logging::Embedding(), "file forgotten", "fileId", info.ID, "reason", why);
  pass_over_.Forget(info.ID);
}

Status EmbeddingManager::RecordOutcome(uint64_t feId, int64_t claimed_at,
                                       const store::FileMetadata& info, const ProcessOutcome& out) {
  if (out.kind == ProcessOutcome::kGone) {
    logging::Error(logging::Embedding(), "file already not found, skip", "filePath",
                   AbsolutePath(info.UID, info.Path).value_or(info.Path), "reason", out.error);
    ForgetFile(info, out.error);
    return OkStatus();
  }
  const char* status = store::kStatusFailed;
  std::optional<std::string> error;
  switch (out.kind) {
    case ProcessOutcome::kDone:
      status = store::kStatusFinish;
      error = std::string();
      break;
    case ProcessOutcome::kNotSupported:
      status = store::kStatusNotSupported;
      break;
    case ProcessOutcome::kFailed:
      status = store::kStatusFailed;
      error = ValidUtf8(out.error);
      break;
    case ProcessOutcome::kTempSkip:
    case ProcessOutcome::kUnreachable:
    case ProcessOutcome::kChanged:
    case ProcessOutcome::kGone:
      status = store::kStatusPending;
      break;
  }
  if (out.kind == ProcessOutcome::kChanged) {
    logging::Info(logging::Embedding(), "file changed while processed, queued again", "fileId",
                  info.ID, "reason", out.error);
  }
  const int64_t now = options_.clock->NowUnix();
  // The claim is current while the row is "processing" with the claim's begin time: a re-embed
  // asked for meanwhile resets the begin time, and then this outcome gives way to another pass.
  Result<int64_t> written =
      error ? db_.Exec("UPDATE file_embeddings SET status = ?, end_time = ?, error = ?, "
                       "updated_at = ? WHERE id = ? AND status = ? AND begin_time = ?",
                       status, now, *error, now, feId, store::kStatusProcessing, claimed_at)
            : db_.Exec("UPDATE file_embeddings SET status = ?, end_time = ?, updated_at = ? "
                       "WHERE id = ? AND status = ? AND begin_time = ?",
                       status, now, now, feId, store::kStatusProcessing, claimed_at);
  if (!written.ok()) {
    logging::Error(logging::Embedding(), "failed to record the outcome", "fileId", info.ID,
                   "status", status, "err", written.error());
    written = db_.Exec("UPDATE file_embeddings SET status = ?, end_time = ?, error = ?, "
                       "updated_at = ? WHERE id = ? AND status = ? AND begin_time = ?",
                       store::kStatusFailed, now, kOutcomeNotRecorded, now, feId,
                       store::kStatusProcessing, claimed_at);
    if (!written.ok()) {
      PassOverFile(info.ID, written.error());
      return written.error();
    }
  } else if (*written == 0) {
    logging::Info(logging::Embedding(), "processing asked for again meanwhile, outcome dropped",
                  "fileId", info.ID, "status", status);
  }
  pass_over_.Forget(info.ID);

  if (out.kind == ProcessOutcome::kUnreachable) {
    auto previous = outage_.current();
    auto pause = outage_.Unreachable();
    if (pause != previous) {
      logging::Error(logging::Embedding(), "model service unreachable, indexing paused", "pause",
                     Seconds(pause), "err", out.error);
    }
    (void)Wait(pause);
  } else if (out.kind == ProcessOutcome::kDone || out.kind == ProcessOutcome::kFailed) {
    if (outage_.Answered()) {
      logging::Info(logging::Embedding(), "model services answer again, indexing resumed");
    }
  }
  return OkStatus();
}

}  // namespace semsearch::embedding
