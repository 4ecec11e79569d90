// The catalog folder owns the catalogue: file inspection, the scan loop and uploads, and the
// catalogue store (catalogue_store.h), the one place that writes file_metadata/file_additions SQL
// and decides whether a catalogued path is still indexable.
//
// FileManager keeps the catalogue (file_metadata and file_additions) in step with the users' home
// directories.
//
//   auto fm = catalog::FileManager::NewFileManager(db, kstapi, um, settings);  // schema step, then
//   if (!fm.ok()) fatal(fm.error());                                            // the scan loop runs
//   auto files = router.Group("/file", {http::AuthMiddleware(settings.user_home_dir)});
//   (*fm)->Register(files);                                                     // POST /file/upload
//   ...
//   (*fm)->Stop();   // or destruction: signals both loops and joins them
//
// Two background threads run until Stop(): the scan loop (every cycle lists the users, then two
// passes over every taking-part user: pass 1 records new files from their status alone, pass 2
// reads MIME types, re-examines changed files and fills additions; then a pause) and the addition
// backfill (records without a FileAddition get one). The scanner only adds and updates records.
//
// A pass reads the user's catalogue once, compares in memory and writes only what changed, in
// multi-row statements, committing after every 1000 stored files. A file whose write fails at the
// database is undone alone (savepoint) and logged; the rest of its batch is kept. Every statement
// on the catalogue tables is in catalogue_store.h, with the per-user lock the writers take.
//
// Where the work is: the loops here (file_manager.cc), the listing (listing.cc), one pass
// (scan_pass.cc), the batch writer (catalogue_writer.cc), uploads (upload.cc), the backfill
// (backfill.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalogue_store.h"
#include "catalog/catalogue_writer.h"
#include "catalog/inspect.h"
#include "core/base_path_fs.h"
#include "core/process.h"
#include "core/result.h"
#include "core/settings.h"
#include "gateway/user_directory.h"
#include "http/router.h"
#include "store/db.h"
#include "store/records.h"
#include "userconfig/ignore_cache.h"
#include "userconfig/user_config.h"

namespace semsearch::catalog {

struct FileManagerOptions {
  std::chrono::milliseconds cycle_pause{60000};       // after each cycle of two passes
  std::chrono::milliseconds uids_retry_pause{10000};  // after a failed user listing
  std::chrono::milliseconds backfill_idle_pause{5000};
  std::chrono::milliseconds backfill_error_pause{1000};
  size_t batch_size = 1000;     // stored files per commit
  size_t backfill_batch = 100;  // records the backfill takes per query
  int workers = 2;              // threads for status and MIME sniffing within a pass
  bool start = true;            // NewFileManager starts the loops
  const ProcessRunner* runner = &SystemProcessRunner::Instance();  // fdfind, chardetect, python3
};

class FileManager {
 public:
  // Runs the catalogue schema step (its error is returned and nothing else happens), then makes
  // the manager and, unless options.start is false, starts the scan loop. The pointers must
  // outlive the manager.
  static Result<std::unique_ptr<FileManager>> NewFileManager(
      store::Db db, const gateway::UserDirectory* kstapi, const userconfig::IgnoreRules* um,
      const Settings& settings, FileManagerOptions options = {});

  ~FileManager();  // Stop()
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // Starts the scan loop (which starts the backfill); a second call does nothing.
  void Start();
  // Signals both loops, interrupts their pauses and a running fdfind, and joins them.
  void Stop();

  // Adds POST "/upload" to `group` (mounted at "/file" behind the identity middleware).
  void Register(http::RouteGroup& group);

  // One cycle as the scan loop runs it: the user listing, then pass 1 and pass 2 over every user.
  // Only a failed listing is an error; per-user failures are logged.
  Status RunCycle();
  // One pass over one user's tree (`onlyMetadata`: pass 1).
  Status FindNew(const BasePathFs& bfs, const userconfig::UserConfig& uc, const std::string& uid,
                 bool onlyMetadata);
  // The user's files as relative paths, listed by fdfind in `rootPath`.
  Result<std::vector<std::string>> FindFilesUsingFd(const std::string& rootPath,
                                                    const userconfig::UserConfig& uc,
                                                    const std::string& uid) const;
  // Records one file (uploads) through StoreBatch as a batch of one: the catalogue record, then
  // unless `onlyMetadata` its MIME type and its addition. The file's failure is returned.
  Status StoreFileMetadata(const BasePathFs& bfs, const std::string& uid, const std::string& path,
                           bool onlyMetadata);
  // Creates or refreshes one file's addition.
  Status StoreFileAddition(const BasePathFs& bfs, const std::string& uid, int64_t fileId,
                           const std::string& mime, const std::string& path, bool onlyCheckExist);
  // One round of the backfill: takes up to options.backfill_batch records without an addition
  // (lowest ids first) and gives each one. Returns how many records it took (0: none left, or a
  // pass is running: the pass gives the files it lists their additions itself, in its own
  // batches, and the two would only queue for the same user's lock).
  Result<size_t> BackfillOnce();

  // POST /file/upload.
  void HandleFileUpload(http::Context& c);

  const std::vector<std::string>& IgnorePatterns() const { return ignore_patterns_; }
  const FileInspector& inspector() const { return inspector_; }

 private:
  FileManager(store::Db db, const gateway::UserDirectory* kstapi, const userconfig::IgnoreRules* um,
              const Settings& settings, FileManagerOptions options);

  void ScanLoop();
  void BackfillLoop();
  // Waits up to `d`; false when Stop() was called.
  bool Pause(std::chrono::milliseconds d);
  bool stopping() const { return stopping_.load(); }
  BasePathFs UserView(const std::string& uid) const;

  // The listing (paths outside RAG_TRAIN_DIR left out), one path per line, into `out`.
  Status ListToFile(const BasePathFs& bfs, const userconfig::UserConfig& uc,
                    const std::string& uid, std::FILE* out) const;
  // FindFilesUsingFd handing over each path as soon as fdfind prints it.
  Status ListFiles(const std::string& rootPath, const userconfig::UserConfig& uc,
                   const std::string& uid, const std::function<void(std::string)>& emit) const;
  // Pass work for one batch of files; returns how many were stored. With `errors`, it gets one
  // message per entry ("" for a file stored without error).
  Result<size_t> StoreBatch(const BasePathFs& bfs, const std::string& uid, bool onlyMetadata,
                            std::vector<Entry>& batch, Catalogue& cat,
                            std::vector<std::string>* errors = nullptr);
  // The addition's new values for a file, the expensive checks included.
  AdditionPlan PlanAddition(const BasePathFs& bfs, const AdditionRequest& req) const;
  // Writes the additions of `plans` in `tx` (the user's lock held), looking again at what is
  // stored. A plan whose row alone fails gets its error set; other errors are returned.
  Status WriteAdditions(store::Tx& tx, std::vector<AdditionPlan>& plans) const;

  store::Db db_;
  const gateway::UserDirectory* kstapi_;
  const userconfig::IgnoreRules* um_;
  std::vector<std::string> ignore_patterns_;  // the default excludes
  Settings settings_;
  FileManagerOptions options_;
  FileInspector inspector_;

  std::atomic<bool> stopping_{false};
  std::atomic<int> passes_running_{0};  // FindNew calls in progress
  std::mutex mu_;               // guards started_ and the pause condition
  std::condition_variable cv_;  // wakes pauses on Stop()
  bool started_ = false;
  std::thread scan_thread_;
  std::thread backfill_thread_;
};

// The name an upload is stored under: a random UUID (36 characters) followed by the extension of
// the client's base name, in the client's letter case.
std::string UploadFileName(std::string_view client_name);

}  // namespace semsearch::catalog
