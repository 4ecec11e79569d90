// The indexing side: one background thread that repeatedly picks the most urgent catalogued file
// by a fixed priority ladder, claims it ("processing"), runs it through the model service of its
// type, stores what comes back and records the outcome in file_embeddings.
//
//   auto em = embedding::NewEmbeddingManager(db, *pgm, kstapi.get(), um.get(),
//                                            embedding::EmbeddingManagerOptions::FromSettings(settings));
//   if (!em.ok()) abort-with("Failed to initialize embedding manager: " + message);
//
// The loop runs until Stop() or destruction (which join the thread); waits are interruptible.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/result.h"
#include "core/settings.h"
#include "embedding/embedding_progress.h"
#include "embedding/embedding_service.h"
#include "embedding/model_services.h"
#include "embedding/work_queue.h"
#include "gateway/user_directory.h"
#include "http/http_client.h"
#include "store/db.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "userconfig/ignore_cache.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::embedding {

// Texts of the two outcomes of processFile that are not failures.
inline constexpr const char* kFileTypeNotSupport = "fileType not supported";
inline constexpr const char* kFileTypeTempSkip = "skip";

struct EmbeddingOption {
  // Select only files whose scanned-PDF mark is unset; defer a scanned PDF instead of processing.
  bool SkipScanPDF = false;
};

// Result of processFile: done, not supported, deferred, or failed with a message.
struct ProcessOutcome {
  enum Kind { kDone, kNotSupported, kTempSkip, kFailed };
  Kind kind = kDone;
  std::string error;  // kFailed only

  static ProcessOutcome Done() { return {kDone, ""}; }
  static ProcessOutcome NotSupported() { return {kNotSupported, ""}; }
  static ProcessOutcome TempSkip() { return {kTempSkip, ""}; }
  static ProcessOutcome Failed(std::string message) { return {kFailed, std::move(message)}; }
};

struct EmbeddingManagerOptions {
  std::string user_home_dir = "/kstapp/run/mnt/home/";  // APP_USER_HOME_DIR
  bool nightly = false;  // build version contains "-nightly": "Pictures/" files are not indexed
  ModelServiceConfig models;
  http::Client* http = nullptr;  // nullptr: http::CurlClient::Instance()
  // Replaces the service of a file type ("pdf", "text", "image", "video"); tests only.
  std::map<std::string, std::shared_ptr<const EmbeddingService>> services;
  std::chrono::milliseconds idle_wait{5000};
  std::chrono::milliseconds error_wait{1000};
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
  Status startEmbedding(const EmbeddingOption& options, LadderRung rung, int64_t failedBefore = 0);

  ProcessOutcome processFile(const EmbeddingOption& options, uint64_t feId,
                             const store::FileMetadata& info, const store::FileAddition& addInfo);

  // Row writers, one family of rows per call (multi-row INSERTs of 100, one transaction per call).
  Status storeFileWithBGEM3Embeddings(const std::string& uid, const store::FileMetadata& metadata,
                                      const std::vector<TextChunk>& chunks);
  Status storeImageEmbeddings(const std::string& uid, const store::FileMetadata& metadata,
                              const std::vector<float>& imageEmbedding);
  Status storeImageOcr(const std::string& uid, const store::FileMetadata& metadata,
                       const std::vector<ProcessImageOcrData>& results);
  Status storeVideoKeyframeEmbeddings(const std::string& uid, const store::FileMetadata& metadata,
                                      const ProcessVideoRes& res);
  Status storeVideoSubtitleEmbeddings(const std::string& uid, const store::FileMetadata& metadata,
                                      const ProcessVideoRes& res);
  Status storeVideoKeyframeCaptionEmbeddings(const std::string& uid,
                                             const store::FileMetadata& metadata,
                                             const ProcessVideoRes& res);

  // What the routes need.
  ProgressCache& progress() { return progress_; }
  const store::Db& db() const { return db_; }
  vindex::PgIndexManager& pgm() { return pgm_; }
  const gateway::UserDirectory* kstapi() const { return kstapi_; }
  // Absolute path of a catalogued file; nullopt when the relative path leaves the user's home.
  std::optional<std::string> AbsolutePath(const std::string& uid, const std::string& path) const;

 private:
  // Waits `d` unless stopped first; false when stopped.
  bool Wait(std::chrono::milliseconds d);
  bool stopping() const;

  const gateway::UserDirectory* kstapi_;
  std::map<std::string, std::shared_ptr<const EmbeddingService>> services_;
  store::Db db_;
  const userconfig::IgnoreRules* um_;
  vindex::PgIndexManager& pgm_;
  ProgressCache progress_;
  EmbeddingManagerOptions options_;

  // Cut-off of failed-file retries (loop thread only).
  std::optional<int64_t> handleFailedBeginTime_;
  std::optional<int64_t> handleFailedFinishTime_;

  mutable std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs the three embedding schema steps (the first error is returned before any thread starts),
// builds the per-type services and starts the loop (unless options.start_loop is false).
Result<std::unique_ptr<EmbeddingManager>> NewEmbeddingManager(
    store::Db db, vindex::PgIndexManager& pgm, const gateway::UserDirectory* kstapi,
    const userconfig::IgnoreRules* um, EmbeddingManagerOptions options);

// Local time in RFC 3339 form with seconds and zone offset ("Z" for UTC).
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace semsearch::embedding
