/*
 * Creates, starts and stops the FileManager's background threads and runs one scan cycle. The scan
 * thread starts the backfill thread, then loops over RunCycle with a pause after each cycle. Stop
 * sets stopping_ and wakes every Pause so both loops end at their next check. RunCycle drops kept
 * listings of users no longer listed, then runs pass 1 over all taking-part users before pass 2
 * over all of them.
 */
#include "catalog/file_manager.h"

#include <malloc.h>

#include <algorithm>

#include "catalog/fd.h"
#include "core/log.h"
#include "core/path.h"
#include "catalog/catalogue_store.h"
#include "store/record_ops.h"

namespace semsearch::catalog {
namespace {

// A user id names one directory below the home root: nothing else may be joined to it.
bool SafeUid(const std::string& uid) {
  // Rejecting ".", "..", "/" and NUL keeps JoinPath(user_home_dir, uid) exactly one level below
  // the home root.
  return !uid.empty() && uid != "." && uid != ".." && uid.find('/') == std::string::npos &&
         uid.find('\0') == std::string::npos;
}

}  // namespace

FileManager::FileManager(store::Db db, const gateway::UserDirectory* kstapi,
                         const userconfig::IgnoreRules* um, const Settings& settings,
                         FileManagerOptions options)
    : db_(std::move(db)),
      kstapi_(kstapi),
      um_(um),
      ignore_patterns_(DefaultIgnorePatterns()),
      settings_(settings),
      options_(options),
      inspector_(settings.scripts_dir, options.runner) {
  // Zero sizes and fewer than one worker are raised to 1, so later code can rely on each being at
  // least 1.
  if (options_.batch_size == 0) options_.batch_size = 1;
  if (options_.backfill_batch == 0) options_.backfill_batch = 1;
  if (options_.workers < 1) options_.workers = 1;
}

Result<std::unique_ptr<FileManager>> FileManager::NewFileManager(
    store::Db db, const gateway::UserDirectory* kstapi, const userconfig::IgnoreRules* um,
    const Settings& settings, FileManagerOptions options) {
  if (Status s = catalog::InitFileManager(db); !s.ok()) return s.error();
  // The constructor is private, so std::make_unique cannot call it; new is used here instead.
  std::unique_ptr<FileManager> fm(new FileManager(std::move(db), kstapi, um, settings, options));
  if (options.start) fm->Start();
  return fm;
}

FileManager::~FileManager() { Stop(); }

void FileManager::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  // Start after Stop starts nothing, so no thread is left unjoined.
  if (started_ || stopping_) return;
  started_ = true;
  scan_thread_ = std::thread([this] { ScanLoop(); });
}

void FileManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting the flag under mu_ means a Pause that has just checked its predicate cannot miss the
    // notify that follows.
    stopping_ = true;
  }
  cv_.notify_all();
  if (scan_thread_.joinable()) scan_thread_.join();
  // backfill_thread_ is assigned on the scan thread, so it is joined only after that thread has
  // finished.
  if (backfill_thread_.joinable()) backfill_thread_.join();
}

bool FileManager::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns the predicate, true once stopped, so this gives true after a full pause and
  // false on Stop.
  return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

BasePathFs FileManager::UserView(const std::string& uid) const {
  // Both arguments are absolute paths, which is all the view checks.
  auto bfs = BasePathFs::NewBasePathFs(JoinPath(settings_.user_home_dir, uid),
                                       {settings_.external_mount_dir});
  if (bfs.ok()) return *bfs;
  return BasePathFs::NewBasePathFs("/nonexistent", {}).value();
}

void FileManager::ScanLoop() {
  backfill_thread_ = std::thread([this] { BackfillLoop(); });
  while (!stopping()) {
    Status s = RunCycle();
    if (!s.ok()) {
      // A failed user listing is retried after uids_retry_pause rather than the cycle pause.
      if (!Pause(options_.uids_retry_pause)) break;
      continue;
    }
    if (!Pause(options_.cycle_pause)) break;
  }
}

Status FileManager::RunCycle() {
  auto uids = kstapi_->GetUids();
  if (!uids.ok()) {
    logging::Error(logging::Rag(), "get uids error", "err", uids.error());
    return uids.error();
  }
  // Users no longer listed leave nothing behind.
  std::erase_if(kept_listings_, [&](const auto& entry) {
    return std::find(uids->begin(), uids->end(), entry.first) == uids->end();
  });
  // Every user gets pass 1 before any gets pass 2, so each pass 2 can use the listing its pass 1
  // left in kept_listings_.
  for (bool onlyMetadata : {true, false}) {
    for (const auto& uid : *uids) {
      if (stopping()) return OkStatus();
      auto uc = store::FirstWithDefault<userconfig::UserConfig>(db_, store::Where("uid = ?", uid));
      if (!uc.ok()) {
        logging::Error(logging::Rag(), "read user config error, skip", "uid", uid, "err", uc.error());
        continue;
      }
      // An explicit DisableRAG decides; with none set, only admins take part.
      if (uc->DisableRAG.has_value() && *uc->DisableRAG) continue;
      if (!uc->DisableRAG.has_value() && !kstapi_->IsAdmin(uid)) {
        logging::Debug(logging::Rag(), "not is admin, not config rag, skip", "uid", uid);
        continue;
      }
      if (!SafeUid(uid)) {
        logging::Error(logging::Rag(), "unsafe uid, skip", "uid", uid);
        continue;
      }
      auto bfs = BasePathFs::NewBasePathFs(JoinPath(settings_.user_home_dir, uid),
                                           {settings_.external_mount_dir});
      if (!bfs.ok()) {
        logging::Error(logging::Rag(), "base path fs error", "uid", uid, "err", bfs.error());
        continue;
      }
      // operator[] creates an empty KeptListing for a user seen for the first time.
      if (Status s = FindNew(*bfs, *uc, uid, onlyMetadata, &kept_listings_[uid]); !s.ok()) {
        logging::Error(logging::Rag(), "find new files error", "uid", uid, "err", s.error());
      }
      // A pass over a large home leaves freed heap behind; hand it back.
      ::malloc_trim(0);
    }
  }
  return OkStatus();
}

}  // namespace semsearch::catalog
