// The embedding folder owns indexing: the scheduler and its work-queue ladder, the per-file
// processing and row writers, the progress figures and the /embedding management routes.
//
// The indexing side: one background thread that repeatedly picks the most urgent catalogued file
// by a fixed priority ladder, claims it ("processing"), runs it through the model service of its
// kind, stores what comes back and records the outcome in file_embeddings.
//
//   auto em = embedding::NewEmbeddingManager(db, *pgm, kstapi.get(), um.get(),
//                                            embedding::EmbeddingManagerOptions::FromSettings(settings));
//   if (!em.ok()) abort-with("Failed to initialize embedding manager: " + message);
//
// The loop runs until Stop() or destruction (which join the thread); waits are interruptible.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "catalog/indexable.h"
#include "core/base_path_fs.h"
#include "core/clock.h"
#include "core/confined_file.h"
#include "core/result.h"
#include "core/settings.h"
#include "embedding/embedding_progress.h"
#include "embedding/outage_backoff.h"
#include "embedding/pass_over.h"
#include "embedding/work_queue.h"
#include "gateway/user_directory.h"
#include "http/http_client.h"
#include "models/embedders.h"
#include "models/model_services.h"
#include "store/db.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "userconfig/ignore_cache.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::embedding {

// The model-service records the per-file processing and the row writers handle.
using models::ModelServiceConfig;
using models::ProcessImageOcrData;
using models::ProcessImageRes;
using models::ProcessVideoRes;
using models::TextChunk;

// Texts of the two outcomes of ProcessFile that are not failures.
inline constexpr const char* kFileTypeNotSupport = "fileType not supported";
inline constexpr const char* kFileTypeTempSkip = "skip";

struct EmbeddingOption {
  // Select only files whose scanned-PDF mark is unset; defer a scanned PDF instead of processing.
  bool SkipScanPDF = false;
};

// Result of ProcessFile: done, not supported, deferred, or failed with a message; or one of the
// outcomes that are not the file's fault: the model service could not be reached (the file waits
// as "pending"), the file is gone or leads out of its owner's home (it is forgotten), or it was
// replaced while a service read it (the reply is dropped and the file waits as "pending").
struct ProcessOutcome {
  enum Kind { kDone, kNotSupported, kTempSkip, kFailed, kUnreachable, kGone, kChanged };
  Kind kind = kDone;
  std::string error;  // kFailed: the stored error; the others: what happened, for the log

  static ProcessOutcome Done() { return {kDone, ""}; }
  static ProcessOutcome NotSupported() { return {kNotSupported, ""}; }
  static ProcessOutcome TempSkip() { return {kTempSkip, ""}; }
  static ProcessOutcome Failed(std::string message) { return {kFailed, std::move(message)}; }
  static ProcessOutcome Unreachable(std::string why) { return {kUnreachable, std::move(why)}; }
  static ProcessOutcome Gone(std::string why) { return {kGone, std::move(why)}; }
  static ProcessOutcome Changed(std::string why) { return {kChanged, std::move(why)}; }
};

// Opens a catalogued file for indexing (OpenConfined, or a stand-in in tests).
using FileOpener = std::function<ConfinedFile(const BasePathFs& view, const std::string& path)>;

struct EmbeddingManagerOptions {
  std::string user_home_dir = "/kstapp/run/mnt/home/";  // APP_USER_HOME_DIR
  // Links inside a home may lead here (APP_External_Mount_DIR); "" allows no outside directory.
  std::string external_mount_dir;
  bool nightly = false;  // build version contains "-nightly": "Pictures/" files are not indexed
  ModelServiceConfig models;
  http::Client* http = nullptr;  // nullptr: http::CurlClient::Instance()
  // Replace the model-service client of a kind when set; tests only.
  std::shared_ptr<const models::TextEmbedder> text_service;
  std::shared_ptr<const models::ImageEmbedder> image_service;
  std::shared_ptr<const models::VideoEmbedder> video_service;
  std::chrono::milliseconds idle_wait{5000};
  std::chrono::milliseconds error_wait{1000};
  // Pauses while the model services cannot be reached: first, doubling up to the ceiling.
  std::chrono::milliseconds outage_wait{5000};
  std::chrono::milliseconds outage_wait_max{60000};
  // Pauses of a file whose database writes failed: first, doubling up to the ceiling.
  std::chrono::milliseconds pass_over_wait{5000};
  std::chrono::milliseconds pass_over_wait_max{600000};
  // Empty: OpenConfined.
  FileOpener open_file;
  // false: no thread; the caller drives RunPass() (tests).
  bool start_loop = true;
  const Clock* clock = &SystemClock::Instance();

  static EmbeddingManagerOptions FromSettings(const Settings& settings);
};

class EmbeddingManager {
 public:
  // Use NewEmbeddingManager.
  EmbeddingManager(store::Db db, vindex::PgIndexManager& pgm, const gateway::UserDirectory* kstapi,
                   const userconfig::IgnoreRules* um, EmbeddingManagerOptions options);
  ~EmbeddingManager();
  EmbeddingManager(const EmbeddingManager&) = delete;
  EmbeddingManager& operator=(const EmbeddingManager&) = delete;

  // Starts the loop thread (once).
  void Start();
  // Ends the loop at its next wait or between files and joins the thread. Idempotent.
  void Stop();

  // The loop: RunPass until stopped.
  void StartEmbedding();

  enum class PassResult { kHandled, kIdle, kError, kStopped };
  // One pass of the priority ladder: the first step that selects a file ends it. When nothing is
  // found it waits idle_wait (interruptibly) and remembers the idle moment for failed retries.
  PassResult RunPass();

  // Selects at most one file by one ladder step (work_queue.h; `failedBefore` is the cut-off of
  // failed retries) and runs it through claim, processing and outcome. Nothing selected: an error
  // of kind kRecordNotFound.
  Status ProcessNextFile(const EmbeddingOption& options, LadderRung rung, int64_t failedBefore = 0);

  // The state machine for a selected file and its additions row: ignore and existence checks,
  // claim, processing, outcome.
  Status HandleFile(const EmbeddingOption& options, store::FileMetadata info,
                    store::FileAddition addInfo);

  // Opens the file (confined to its owner's home) and processes it.
  ProcessOutcome ProcessFile(const EmbeddingOption& options, uint64_t feId,
                             const store::FileMetadata& info, const store::FileAddition& addInfo);
  // Processes a file already opened and checked; `file` is what the services' reads are checked
  // against.
  ProcessOutcome ProcessFile(const EmbeddingOption& options, const store::FileMetadata& info,
                             const store::FileAddition& addInfo, const ConfinedFile& file);

  // Row writers, one family of rows per call: the file's earlier rows of that family are deleted
  // and the new ones inserted (multi-row INSERTs of 100) in one transaction, so a failure leaves
  // the earlier set as it was.
  Status StoreFileWithBGEM3Embeddings(const std::string& uid, const store::FileMetadata& metadata,
                                      const std::vector<TextChunk>& chunks);
  Status StoreImageEmbeddings(const std::string& uid, const store::FileMetadata& metadata,
                              const std::vector<float>& imageEmbedding);
  Status StoreImageOcr(const std::string& uid, const store::FileMetadata& metadata,
                       const std::vector<ProcessImageOcrData>& results);
  Status StoreVideoKeyframeEmbeddings(const std::string& uid, const store::FileMetadata& metadata,
                                      const ProcessVideoRes& res);
  Status StoreVideoSubtitleEmbeddings(const std::string& uid, const store::FileMetadata& metadata,
                                      const ProcessVideoRes& res);
  Status StoreVideoKeyframeCaptionEmbeddings(const std::string& uid,
                                             const store::FileMetadata& metadata,
                                             const ProcessVideoRes& res);

  // What the routes need.
  ProgressCache& progress() { return progress_; }
  const store::Db& db() const { return db_; }
  vindex::PgIndexManager& pgm() { return pgm_; }
  const gateway::UserDirectory* kstapi() const { return kstapi_; }
  // Absolute path of a catalogued file; nullopt when the relative path leaves the user's home.
  std::optional<std::string> AbsolutePath(const std::string& uid, const std::string& path) const;
  // Opens a catalogued file for reading, confined to its owner's home (and the external mount).
  ConfinedFile OpenCatalogued(const store::FileMetadata& info) const;

 private:
  // Waits `d` unless stopped first; false when stopped.
  bool Wait(std::chrono::milliseconds d);
  bool stopping() const;

  // After the claim: records the outcome (a conditional write that only lands while the claim
  // made at `claimed_at` is still current), forgets a gone file, pauses during an outage.
  Status RecordOutcome(uint64_t feId, int64_t claimed_at, const store::FileMetadata& info,
                       const ProcessOutcome& out);
  // Deletes a gone file with everything derived from it; a failed deletion passes it over.
  void ForgetFile(const store::FileMetadata& info, const std::string& why);
  // Passes a file over after a failed database write, with a log line.
  void PassOverFile(uint64_t file_id, const Error& err);
  // The outcome of a service call that failed: unreachable (pending) or failed with `message`.
  ProcessOutcome ServiceFailure(const std::string& message, const Error& err) const;
  // Whether `path` still names the checked file after a service read it by path.
  std::optional<ProcessOutcome> Recheck(const ConfinedFile& file, const std::string& path,
                                        const store::FileMetadata& info) const;
  // True when the image half `table` has a row for the file made after its last modification.
  bool EmbeddingExists(const char* table, const store::FileMetadata& info) const;

  const gateway::UserDirectory* kstapi_;
  // The model-service clients, one per kind.
  std::shared_ptr<const models::TextEmbedder> text_;
  std::shared_ptr<const models::ImageEmbedder> image_;
  std::shared_ptr<const models::VideoEmbedder> video_;
  store::Db db_;
  const userconfig::IgnoreRules* um_;
  vindex::PgIndexManager& pgm_;
  ProgressCache progress_;
  EmbeddingManagerOptions options_;
  catalog::IndexableCheck indexable_;  // its rules only: the file itself is opened confined

  // Cut-off of failed-file retries (loop thread only).
  std::optional<int64_t> handleFailedBeginTime_;
  std::optional<int64_t> handleFailedFinishTime_;
  // Loop thread only.
  OutageBackoff outage_;
  PassOver pass_over_;

  mutable std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs the three embedding schema steps (the first error is returned before any thread starts),
// builds the model-service clients of the three kinds and starts the loop (unless
// options.start_loop is false).
Result<std::unique_ptr<EmbeddingManager>> NewEmbeddingManager(
    store::Db db, vindex::PgIndexManager& pgm, const gateway::UserDirectory* kstapi,
    const userconfig::IgnoreRules* um, EmbeddingManagerOptions options);

// Local time in RFC 3339 form with seconds and zone offset ("Z" for UTC).
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace semsearch::embedding
