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
#include <unordered_map>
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

// What a listing of a user's tree is made from: fdfind's arguments run in `root`, and the
// RAG_TRAIN_DIR prefix the kept paths must have (empty: every path).
struct ListingRecipe {
  std::string root;
  std::vector<std::string> fd_args;
  std::string train_dir;
  bool operator==(const ListingRecipe&) const = default;
};

// What tells a user's listings apart: how the listing was made, how many paths it has and the
// sum of their hashes. Two listings with the same print list the same paths but for a chance of
// 2^-64 (which would only delay a new file's record from pass 1 to pass 2 of the same cycle).
struct ListingPrint {
  ListingRecipe recipe;
  uint64_t paths = 0;
  uint64_t hash_sum = 0;
  bool operator==(const ListingPrint&) const = default;
};

// What a pass 2 saw of the listed files: how many, and the sum of the hashes of each one's path,
// size and modification time (the status the catalogue keeps).
struct FilesPrint {
  uint64_t files = 0;
  uint64_t hash_sum = 0;
  void Add(std::string_view path, int64_t size, int64_t modify_time);
  bool operator==(const FilesPrint&) const = default;
};

// A pass 2 that found every listed file catalogued, unchanged and with its addition, wrote
// nothing and failed on no file; and the count of catalogue deletions taken before it read the
// catalogue.
struct QuietPass {
  ListingRecipe recipe;
  FilesPrint files;
  uint64_t deletions = 0;
  std::chrono::steady_clock::time_point at;
};

// What a user's passes hand on to the next ones: the listing pass 1 left for pass 2 of the same
// cycle, the print of the listing the last completed pass 2 went through, and the last pass 2
// if it was quiet.
struct KeptListing {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  ListingPrint print;  // of `file`
  std::optional<ListingPrint> full_pass;
  std::optional<QuietPass> quiet_pass;
};

struct FileManagerOptions {
  std::chrono::milliseconds cycle_pause{60000};       // after each cycle of two passes
  std::chrono::milliseconds uids_retry_pause{10000};  // after a failed user listing
  std::chrono::milliseconds backfill_idle_pause{5000};
  std::chrono::milliseconds backfill_error_pause{1000};
  size_t batch_size = 1000;     // stored files per commit
  size_t backfill_batch = 100;  // records the backfill takes per query
  int workers = 2;              // threads for status and MIME sniffing within a pass
  // How long a quiet pass 2 lets the next ones skip the catalogue read; a catalogue changed
  // outside the service is compared again after this.
  std::chrono::milliseconds quiet_pass_trust{600000};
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
  // One pass over one user's tree (`onlyMetadata`: pass 1). With `kept`, the passes of a home
  // at rest share one listing and one catalogue read a cycle:
  //  - pass 1 lists first; a listing with the print of the last completed pass 2's lists nothing
  //    new, and pass 1 ends there, without reading the catalogue;
  //  - pass 1 leaves its listing for pass 2 when it found no file missing from the catalogue;
  //  - pass 2 lists the tree again only when nothing was left for it or the listing would now be
  //    made differently. A file that appears in between is found by the next cycle's pass 1;
  //  - after a quiet pass 2, the next ones (for options.quiet_pass_trust) first look at the files
  //    alone: when they show the quiet pass's print and the service deleted nothing from the
  //    catalogue since, comparing them with the catalogue would find what the quiet pass found,
  //    nothing, so the pass ends there.
  // Otherwise pass 2 compares every listed file with a fresh read of the catalogue, so whatever
  // pass 1 leaves out it still records, in the same cycle.
  Status FindNew(const BasePathFs& bfs, const userconfig::UserConfig& uc, const std::string& uid,
                 bool onlyMetadata, KeptListing* kept = nullptr);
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

  // fdfind's arguments for the user's tree (user configuration and ignore patterns).
  std::vector<std::string> FdArgsFor(const userconfig::UserConfig& uc, const std::string& uid) const;
  ListingRecipe RecipeFor(const BasePathFs& bfs, const userconfig::UserConfig& uc,
                          const std::string& uid) const;
  // The listing made as print->recipe says (paths outside its train directory left out), one
  // path per line; sets the print's count and hash sum.
  Status ListToFile(std::FILE* out, ListingPrint* print) const;
  // fdfind run in `rootPath`, handing over each path as soon as it is printed.
  Status ListFiles(const std::string& rootPath, const std::vector<std::string>& args,
                   const std::function<void(std::string)>& emit) const;
  // Pass work for one batch of files; returns how many were stored. With `errors`, it gets one
  // message per entry ("" for a file stored without error); `wrote` is set when the batch wrote
  // to the catalogue.
  Result<size_t> StoreBatch(const BasePathFs& bfs, const std::string& uid, bool onlyMetadata,
                            std::vector<Entry>& batch, Catalogue& cat,
                            std::vector<std::string>* errors = nullptr, bool* wrote = nullptr);
  // The print of the files of `listing` (read from its start); nullopt when one cannot be
  // examined.
  std::optional<FilesPrint> PrintListedFiles(const BasePathFs& bfs, std::FILE* listing) const;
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
  std::unordered_map<std::string, KeptListing> kept_listings_;  // by user; RunCycle's own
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
