#include "catalog/file_manager.h"

#include <malloc.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <deque>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "catalog/fd.h"
#include "catalog/stat_cache.h"
#include "core/log.h"
#include "core/path.h"
#include "store/file_catalog.h"
#include "store/record_ops.h"
#include "store/records.h"

namespace semsearch::catalog {

// One stored catalogue record, as far as a pass compares it.
struct FileManager::CatalogRow {
  int64_t id = 0;
  int64_t size = 0;
  int64_t modify_time = 0;
  std::string mime;
};

struct FileManager::AdditionRow {
  int64_t id = 0;
  store::NullBool scan_pdf;
  std::string text_encode;
};

// A user's catalogue as one pass sees it: the first record (lowest id) per path and (pass 2)
// whether it has an addition. Kept compact for homes of a million files: paths in large blocks,
// MIME types once each. Worker threads read it while the pass's writing thread adds to it; the
// reads take the lock shared, the writes exclusively.
struct FileManager::Catalogue {
  struct Slot {
    int64_t id = 0;
    int64_t size = 0;
    int64_t modify_time = 0;
    uint32_t mime = 0;
    bool has_addition = false;
  };

  std::optional<CatalogRow> Find(std::string_view path, bool* has_addition = nullptr) const {
    std::shared_lock<std::shared_mutex> lock(*mu);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    if (has_addition != nullptr) *has_addition = it->second.has_addition;
    const Slot& s = it->second;
    return CatalogRow{s.id, s.size, s.modify_time, mimes[s.mime]};
  }
  bool Contains(std::string_view path) const {
    std::shared_lock<std::shared_mutex> lock(*mu);
    return files.contains(path);
  }
  // Keeps the first row of a path.
  void Add(std::string_view path, const CatalogRow& row, bool has_addition = false) {
    std::unique_lock<std::shared_mutex> lock(*mu);
    if (files.contains(path)) return;
    files.emplace(Keep(path), Slot{row.id, row.size, row.modify_time, MimeId(row.mime),
                                   has_addition});
  }
  void MarkAddition(std::string_view path) {
    std::unique_lock<std::shared_mutex> lock(*mu);
    if (auto it = files.find(path); it != files.end()) it->second.has_addition = true;
  }

  std::string_view Keep(std::string_view text) {
    constexpr size_t kBlock = 1 << 20;
    if (blocks.empty() || block_used + text.size() > block_size) {
      block_size = std::max(kBlock, text.size());
      blocks.push_back(std::make_unique<char[]>(block_size));
      block_used = 0;
    }
    char* at = blocks.back().get() + block_used;
    std::copy(text.begin(), text.end(), at);
    block_used += text.size();
    return std::string_view(at, text.size());
  }
  uint32_t MimeId(const std::string& mime) {
    auto [it, added] = mime_ids.emplace(mime, static_cast<uint32_t>(mimes.size()));
    if (added) mimes.push_back(mime);
    return it->second;
  }

  std::unordered_map<std::string_view, Slot> files;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t block_used = 0, block_size = 0;
  std::vector<std::string> mimes{""};
  std::unordered_map<std::string, uint32_t> mime_ids{{"", 0}};
  std::unique_ptr<std::shared_mutex> mu = std::make_unique<std::shared_mutex>();
};

// One listed file with its status (and, in pass 2, the MIME type read for it).
struct FileManager::Entry {
  std::string path;
  std::string name;
  std::string ext;
  int64_t size = 0;
  int64_t modify_time = 0;
  bool need_mime = false;
  std::optional<Result<std::string>> mime;  // set when need_mime
};

struct FileManager::AdditionRequest {
  int64_t file_id = 0;
  std::string mime;  // the MIME type handed on
  std::string path;
  bool only_check_exist = false;
};

// The answers for one addition, ready to be compared with what is stored.
struct FileManager::AdditionPlan {
  int64_t file_id = 0;
  bool only_check_exist = false;
  bool scanned = false;
  bool text = false;      // the MIME type handed on is a text type
  std::string encoding;   // when text: the detected encoding, "None" when none
  size_t owner = 0;       // the entry it belongs to
  std::string error;      // set when its write failed
};

namespace {

constexpr const char* kMetadataTable = "file_metadata";
constexpr const char* kLockPrefix = "semsearch.catalog/";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int64_t ToInt(std::string_view text) {
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string Str(int64_t v) { return std::to_string(v); }

bool IsTextMime(const std::string& mime) { return mime.size() > 4 && mime.starts_with("text/"); }

// A user id names one directory below the home root: nothing else may be joined to it.
bool SafeUid(const std::string& uid) {
  return !uid.empty() && uid != "." && uid != ".." && uid.find('/') == std::string::npos &&
         uid.find('\0') == std::string::npos;
}

const std::vector<std::string>& MetadataColumns() {
  static const std::vector<std::string> cols = {"created_at", "updated_at", "deleted_at", "uid",
                                                "path",       "name",       "mime",       "size",
                                                "modify_time", "sha256",    "ext"};
  return cols;
}

using EncodedRow = std::vector<std::optional<std::string>>;

EncodedRow MetadataRow(int64_t now, const std::string& uid, const std::string& path,
                       const std::string& name, const std::string& mime, int64_t size,
                       int64_t modify_time, const std::string& ext) {
  return {Str(now), Str(now), "0", uid, path, name, mime, Str(size), Str(modify_time), "", ext};
}

std::optional<std::string> EncodeNullBool(const store::NullBool& b) {
  if (!b.valid) return std::nullopt;
  return b.value ? "true" : "false";
}

// The columns of some entries of a batch, one array each, for unnest().
struct MetadataColumnsOf {
  template <typename Entries, typename Plans, typename IdOf, typename MimeOf>
  MetadataColumnsOf(const Entries& batch, const Plans& plans, const std::vector<size_t>& list,
                    IdOf id_of, MimeOf mime_of) {
    std::vector<int64_t> id_v, size_v, time_v;
    std::vector<std::string> path_v, name_v, mime_v, ext_v;
    for (size_t i : list) {
      id_v.push_back(id_of(plans[i]));
      path_v.push_back(batch[i].path);
      name_v.push_back(batch[i].name);
      mime_v.push_back(mime_of(plans[i]));
      size_v.push_back(batch[i].size);
      time_v.push_back(batch[i].modify_time);
      ext_v.push_back(batch[i].ext);
    }
    ids = std::move(id_v);
    sizes = std::move(size_v);
    times = std::move(time_v);
    paths = std::move(path_v);
    names = std::move(name_v);
    mimes = std::move(mime_v);
    exts = std::move(ext_v);
  }
  store::Int64Array ids, sizes, times;
  store::StringArray paths, names, mimes, exts;
};

}  // namespace

Status LockUserCatalogue(const store::Querier& tx, const std::string& uid) {
  auto r = tx.Query("SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", kLockPrefix + uid);
  if (!r.ok()) return r.error();
  return OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Construction and the two loops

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
  if (options_.batch_size == 0) options_.batch_size = 1;
  if (options_.backfill_batch == 0) options_.backfill_batch = 1;
  if (options_.workers < 1) options_.workers = 1;
}

Result<std::unique_ptr<FileManager>> FileManager::NewFileManager(
    store::Db db, const gateway::UserDirectory* kstapi, const userconfig::IgnoreRules* um,
    const Settings& settings, FileManagerOptions options) {
  if (Status s = store::InitFileManager(db); !s.ok()) return s.error();
  std::unique_ptr<FileManager> fm(new FileManager(std::move(db), kstapi, um, settings, options));
  if (options.start) fm->Start();
  return fm;
}

FileManager::~FileManager() { Stop(); }

void FileManager::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  listen_thread_ = std::thread([this] { listen(); });
}

void FileManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (listen_thread_.joinable()) listen_thread_.join();
  if (backfill_thread_.joinable()) backfill_thread_.join();
}

bool FileManager::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

BasePathFs FileManager::UserView(const std::string& uid) const {
  // Both arguments are absolute paths, which is all the view checks.
  auto bfs = BasePathFs::NewBasePathFs(JoinPath(settings_.user_home_dir, uid),
                                       {settings_.external_mount_dir});
  if (bfs.ok()) return *bfs;
  return BasePathFs::NewBasePathFs("/nonexistent", {}).value();
}

void FileManager::listen() {
  backfill_thread_ = std::thread([this] { backfillLoop(); });
  while (!stopping()) {
    Status s = RunCycle();
    if (!s.ok()) {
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
  for (bool onlyMetadata : {true, false}) {
    for (const auto& uid : *uids) {
      if (stopping()) return OkStatus();
      auto uc = store::FirstWithDefault<userconfig::UserConfig>(db_, store::Where("uid = ?", uid));
      if (!uc.ok()) {
        logging::Error(logging::Rag(), "read user config error, skip", "uid", uid, "err", uc.error());
        continue;
      }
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
      if (Status s = findNew(*bfs, *uc, uid, onlyMetadata); !s.ok()) {
        logging::Error(logging::Rag(), "find new files error", "uid", uid, "err", s.error());
      }
      // A pass over a large home leaves freed heap behind; hand it back.
      ::malloc_trim(0);
    }
  }
  return OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Listing

Result<std::vector<std::string>> FileManager::findFilesUsingFd(const std::string& rootPath,
                                                               const userconfig::UserConfig& uc,
                                                               const std::string& uid) const {
  std::vector<std::string> paths;
  Status s = ListFiles(rootPath, uc, uid, [&](std::string p) { paths.push_back(std::move(p)); });
  if (!s.ok()) return s.error();
  return paths;
}

Status FileManager::ListFiles(const std::string& rootPath, const userconfig::UserConfig& uc,
                              const std::string& uid,
                              const std::function<void(std::string)>& emit) const {
  auto fd = LookPath(kFdCommand, Getenv("PATH"));
  if (!fd.ok()) return Error("fdfind command not found: " + fd.error().message());

  FdSearch search;
  search.default_excludes = ignore_patterns_;
  search.user_excludes = um_->GetUserIgnorePatterns(uid);
  search.enable_local_sync = uc.EnableLocalSync.value_or(false);
  search.enable_external_media = uc.EnableExternalMedia.value_or(false);
  search.onewaysync_dir = settings_.filedisk_onewaysync_dir;
  search.external_dir = settings_.filedisk_external_dir;
  std::vector<std::string> args = BuildFdArgs(search);

  if (logging::Rag().should_log(spdlog::level::debug)) {
    std::string list = "[";
    for (size_t i = 0; i < args.size(); ++i) list += (i ? " " : "") + args[i];
    list += "]";
    logging::Debug(logging::Rag(), "executing fdfind command", "command", kFdCommand, "args", list);
  }

  ProcessOptions options;
  options.argv.push_back(*fd);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.working_dir = rootPath;
  options.cancelled = [this] { return stopping(); };
  FdOutputParser parser(emit);
  options.on_stdout = [&](std::string_view chunk) { parser.Feed(chunk); };
  auto result = options_.runner->Run(options);
  if (!result.ok() || !result->Succeeded()) {
    return Error("fdfind command failed: " + ProcessFailureText(result));
  }
  // A runner that does not stream hands the whole listing back at the end.
  if (!result->out.empty()) parser.Feed(result->out);
  parser.Finish();
  return OkStatus();
}

// ---------------------------------------------------------------------------------------------
// A pass over one user

Result<FileManager::Catalogue> FileManager::LoadCatalogue(const std::string& uid,
                                                          bool with_additions) const {
  // In path order through the (uid, path) index, a window at a time, so that neither the
  // database nor this process holds the whole result. Within a path the lowest id comes first
  // and is the one kept; the rest of a path cut by a window's end is passed over.
  constexpr int64_t kWindow = 20000;
  Catalogue cat;
  std::optional<std::string> after;
  for (;;) {
    auto rows = db_.Query(
        "SELECT m.id, m.path, m.size, m.modify_time, m.mime, "
        "CASE WHEN ? THEN coalesce((SELECT q.has_addition FROM file_work_queue q "
        "WHERE q.file_id = m.id), false) ELSE false END "
        "FROM file_metadata m WHERE m.uid = ? AND (?::text IS NULL OR m.path > ?::text) "
        "ORDER BY m.path, m.id LIMIT ?",
        with_additions, uid, after, after, kWindow);
    if (!rows.ok()) return rows.error();
    const int n = rows->size();
    for (int i = 0; i < n; ++i) {
      CatalogRow row{ToInt(rows->Text(i, 0)), ToInt(rows->Text(i, 2)), ToInt(rows->Text(i, 3)),
                     std::string(rows->Text(i, 4))};
      cat.Add(rows->Text(i, 1), row, rows->Text(i, 5) == "t");
    }
    if (n < kWindow) break;
    after = std::string(rows->Text(n - 1, 1));
  }
  return cat;
}

Status FileManager::ListToFile(const BasePathFs& bfs, const userconfig::UserConfig& uc,
                              const std::string& uid, std::FILE* out) const {
  const std::string train_dir = Getenv("RAG_TRAIN_DIR");
  bool written = true;
  Status listed = ListFiles(bfs.root(), uc, uid, [&](std::string path) {
    if (!train_dir.empty() && !path.starts_with(train_dir)) return;
    path.push_back('\n');
    written = written && std::fwrite(path.data(), 1, path.size(), out) == path.size();
  });
  if (!listed.ok()) return listed;
  if (!written || std::fflush(out) != 0) return Error("cannot write the listing: " + ErrnoText(errno));
  return OkStatus();
}

Status FileManager::findNew(const BasePathFs& bfs, const userconfig::UserConfig& uc,
                            const std::string& uid, bool onlyMetadata) {
  // The catalogue is read while fdfind lists the tree. The listing goes to an unnamed temporary
  // file: nothing is written for the user unless the listing succeeds, and the pass holds only
  // a window of it in memory.
  std::optional<Result<Catalogue>> loaded;
  std::thread loader([&] { loaded.emplace(LoadCatalogue(uid, !onlyMetadata)); });
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> listing(std::tmpfile(), &std::fclose);
  Status listed = listing ? ListToFile(bfs, uc, uid, listing.get())
                          : Error("cannot create the listing file: " + ErrnoText(errno));
  loader.join();
  if (!listed.ok()) {
    logging::Error(logging::Rag(), "fd command failed", "err", listed.error());
    return listed;
  }
  if (!loaded->ok()) return Error::Wrap("read catalogue", loaded->error());
  Catalogue& cat = loaded->value();
  std::rewind(listing.get());

  // Chunks of the listing flow from a reader through worker threads (status, and in pass 2 the
  // MIME type of files whose stored type is empty) to this thread, which writes them in listing
  // order in batches. At most kWindowChunks chunks are in flight.
  struct Chunk {
    std::vector<Entry> entries;
    std::vector<std::optional<Error>> errors;
    bool done = false;
  };
  constexpr size_t kChunkFiles = 512;
  constexpr size_t kWindowChunks = 16;
  std::mutex mu;                              // guards the five fields below
  std::condition_variable cv;                 // any of them changed
  std::deque<std::unique_ptr<Chunk>> window;  // read chunks in order, front: the next to write
  size_t base = 0;                            // number of the front chunk
  size_t next_work = 0;                       // number of the next chunk for a worker
  bool read_done = false;
  bool quit = false;

  auto reader = [&] {
    char* line = nullptr;
    size_t cap = 0;
    auto chunk = std::make_unique<Chunk>();
    auto publish = [&]() -> bool {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return window.size() < kWindowChunks || quit; });
      if (quit) return false;
      window.push_back(std::move(chunk));
      cv.notify_all();
      chunk = std::make_unique<Chunk>();
      return true;
    };
    bool go = true;
    for (ssize_t n; go && (n = ::getline(&line, &cap, listing.get())) > 0;) {
      std::string_view path(line, static_cast<size_t>(n));
      if (path.ends_with('\n')) path.remove_suffix(1);
      chunk->entries.emplace_back();
      chunk->entries.back().path = std::string(path);
      if (chunk->entries.size() == kChunkFiles) go = publish();
    }
    if (go && !chunk->entries.empty()) publish();
    std::free(line);
    std::lock_guard<std::mutex> lock(mu);
    read_done = true;
    cv.notify_all();
  };
  auto worker = [&] {
    DirStatCache files(bfs);
    for (;;) {
      Chunk* chunk = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return quit || next_work < base + window.size() || read_done; });
        if (quit || next_work >= base + window.size()) return;
        chunk = window[next_work - base].get();
        ++next_work;
      }
      chunk->errors.resize(chunk->entries.size());
      for (size_t i = 0; i < chunk->entries.size() && !stopping(); ++i) {
        Entry& e = chunk->entries[i];
        auto st = files.Stat(e.path);
        if (!st.ok()) {
          chunk->errors[i] = st.error();
          continue;
        }
        e.name = BaseName(e.path);
        e.ext = Lower(Extension(e.path));
        e.size = static_cast<int64_t>(st->st_size);
        e.modify_time = GetFileModifyTimeUnix(*st);
        if (onlyMetadata) continue;
        auto stored = cat.Find(e.path);
        e.need_mime = !stored || stored->mime.empty();
        if (!e.need_mime) continue;
        // GetFileMimeFS, opening through the directory cache.
        if (auto by_name = GetFileMimeByName(e.path)) {
          e.mime = *by_name;
        } else if (auto fd = files.Open(e.path); !fd.ok()) {
          e.mime = fd.error();
        } else {
          e.mime = GetFileMimeOpened(e.path, fd->get());
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      chunk->done = true;
      cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  for (int w = 0; w < options_.workers; ++w) threads.emplace_back(worker);
  struct Joiner {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& quit;
    std::vector<std::thread>& threads;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> lock(mu);
        quit = true;
      }
      cv.notify_all();
      for (auto& t : threads) t.join();
    }
  } joiner{mu, cv, quit, threads};

  size_t counter = 0;
  std::vector<Entry> batch;
  batch.reserve(options_.batch_size);
  for (;;) {
    std::unique_ptr<Chunk> chunk;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] {
        return (!window.empty() && window.front()->done) || (read_done && window.empty());
      });
      if (stopping()) return Error("context canceled");
      if (window.empty() && read_done) break;
      if (window.empty() || !window.front()->done) continue;
      chunk = std::move(window.front());
      window.pop_front();
      ++base;
      cv.notify_all();
    }
    for (size_t i = 0; i < chunk->entries.size(); ++i) {
      if (chunk->errors[i]) {
        logging::Warn(logging::Rag(), "store file metadata error", "uid", uid, "file",
                      chunk->entries[i].path, "error", *chunk->errors[i]);
        continue;
      }
      batch.push_back(std::move(chunk->entries[i]));
      if (batch.size() < options_.batch_size) continue;
      auto stored = StoreBatch(bfs, uid, onlyMetadata, batch, cat);
      batch.clear();
      if (!stored.ok()) {
        logging::Error(logging::Rag(), "batch commit error", "err", stored.error());
        return stored.error();
      }
      counter += *stored;
      logging::Debug(logging::Rag(), "batch committed", "uid", uid, "processed_files", counter);
    }
  }
  if (!batch.empty()) {
    if (stopping()) return Error("context canceled");
    auto stored = StoreBatch(bfs, uid, onlyMetadata, batch, cat);
    if (!stored.ok()) {
      logging::Error(logging::Rag(), "final commit error", "err", stored.error());
    } else {
      counter += *stored;
    }
  }
  logging::Debug(logging::Rag(), "directory scan completed", "uid", uid, "path", bfs.root(),
                 "processed_files", counter);
  return OkStatus();
}

FileManager::AdditionPlan FileManager::PlanAddition(const BasePathFs& bfs,
                                                    const AdditionRequest& req) const {
  AdditionPlan plan;
  plan.file_id = req.file_id;
  plan.only_check_exist = req.only_check_exist;
  // Only a ".pdf" can be a scanned PDF; for any other file the check answers false without work.
  // (The listed paths were already taken through the view by their stat.)
  if (Lower(Extension(req.path)) == ".pdf") {
    auto scanned = inspector_.IsScannedPDF2(bfs, req.path);
    if (!scanned.ok()) {
      logging::Error(logging::Rag(), "check scanned pdf error", "path", req.path, "err",
                     scanned.error());
    }
    plan.scanned = scanned.ok() && *scanned;
  }
  plan.text = IsTextMime(req.mime);
  if (plan.text) {
    plan.encoding = inspector_.DetectEncoding2(bfs, req.path);
    if (plan.encoding.empty()) plan.encoding = "None";
  }
  return plan;
}

Status FileManager::WriteAdditions(store::Tx& tx, std::vector<AdditionPlan>& plans) const {
  if (plans.empty()) return OkStatus();
  std::vector<int64_t> ids;
  ids.reserve(plans.size());
  for (const auto& p : plans) ids.push_back(p.file_id);
  // What is stored now, under the lock: another writer may have added or changed rows since the
  // pass read the catalogue.
  auto rows = tx.Query(
      "SELECT id, file_id, scan_pdf, text_encode FROM file_additions "
      "WHERE file_id = ANY(?::bigint[]) ORDER BY id",
      store::Int64Array(ids));
  if (!rows.ok()) return rows.error();
  std::unordered_map<int64_t, AdditionRow> stored;
  for (int i = 0; i < rows->size(); ++i) {
    AdditionRow a;
    a.id = ToInt(rows->Text(i, 0));
    if (!rows->IsNull(i, 2)) a.scan_pdf = store::NullBool::Of(rows->Text(i, 2) == "t");
    a.text_encode = std::string(rows->Text(i, 3));
    stored.emplace(ToInt(rows->Text(i, 1)), std::move(a));
  }

  const int64_t now = tx.clock().NowUnix();
  struct Pending {
    size_t plan;
    AdditionRow row;
  };
  std::vector<Pending> inserts, updates;
  std::unordered_set<int64_t> seen;
  for (size_t i = 0; i < plans.size(); ++i) {
    AdditionPlan& p = plans[i];
    if (!seen.insert(p.file_id).second) continue;  // one addition per file, even if asked twice
    auto it = stored.find(p.file_id);
    if (it != stored.end() && p.only_check_exist) continue;
    AdditionRow row = it != stored.end() ? it->second : AdditionRow{};
    bool changed = false;
    const bool stored_scanned = row.scan_pdf.valid && row.scan_pdf.value;
    if (p.scanned != stored_scanned) {
      row.scan_pdf = store::NullBool::Of(p.scanned);
      changed = true;
    }
    if (p.text && p.encoding != row.text_encode) {
      row.text_encode = p.encoding;
      changed = true;
    }
    if (row.id == 0) {
      inserts.push_back({i, std::move(row)});
    } else if (changed) {
      updates.push_back({i, std::move(row)});
    }
  }

  // Rows travel as one array per column; a NULL scan_pdf is the empty text.
  auto columns = [&](const std::vector<const Pending*>& list, bool by_row_id) {
    std::vector<int64_t> ids;
    std::vector<std::string> scans, encodes;
    for (const Pending* p : list) {
      ids.push_back(by_row_id ? p->row.id : plans[p->plan].file_id);
      scans.push_back(EncodeNullBool(p->row.scan_pdf).value_or(""));
      encodes.push_back(p->row.text_encode);
    }
    return std::make_tuple(store::Int64Array(std::move(ids)), store::StringArray(std::move(scans)),
                           store::StringArray(std::move(encodes)));
  };
  auto insert_rows = [&](const std::vector<const Pending*>& list) -> Status {
    auto [ids, scans, encodes] = columns(list, false);
    auto r = tx.Exec(
        "INSERT INTO file_additions (created_at, updated_at, deleted_at, file_id, scan_pdf, "
        "text_encode) SELECT ?, ?, 0, v.file_id, NULLIF(v.scan_pdf, '')::boolean, v.text_encode "
        "FROM unnest(?::bigint[], ?::text[], ?::text[]) AS v(file_id, scan_pdf, text_encode)",
        now, now, ids, scans, encodes);
    if (!r.ok()) return r.error();
    return OkStatus();
  };
  auto update_rows = [&](const std::vector<const Pending*>& list) -> Status {
    auto [ids, scans, encodes] = columns(list, true);
    auto r = tx.Exec(
        "UPDATE file_additions AS a SET "
        "scan_pdf = COALESCE(NULLIF(v.scan_pdf, '')::boolean, a.scan_pdf), "
        "text_encode = CASE WHEN v.text_encode <> '' THEN v.text_encode ELSE a.text_encode END, "
        "updated_at = ? FROM unnest(?::bigint[], ?::text[], ?::text[]) AS v(id, scan_pdf, "
        "text_encode) WHERE a.id = v.id",
        now, ids, scans, encodes);
    if (!r.ok()) return r.error();
    return OkStatus();
  };
  // All rows in one statement; when that fails, row by row so that only the failing ones are lost.
  auto apply = [&](std::vector<Pending>& pending, auto&& write) -> Status {
    if (pending.empty()) return OkStatus();
    std::vector<const Pending*> all;
    for (const auto& p : pending) all.push_back(&p);
    Status whole = tx.Savepoint([&](store::Tx&) { return write(all); });
    if (whole.ok() || !tx.active()) return whole;
    for (const auto& p : pending) {
      Status one = tx.Savepoint([&](store::Tx&) { return write({&p}); });
      if (!one.ok()) {
        if (!tx.active()) return one;
        plans[p.plan].error = one.error().message();
      }
    }
    return OkStatus();
  };
  if (Status s = apply(inserts, insert_rows); !s.ok()) return s;
  return apply(updates, update_rows);
}

Result<size_t> FileManager::StoreBatch(const BasePathFs& bfs, const std::string& uid,
                                       bool onlyMetadata, std::vector<Entry>& batch,
                                       Catalogue& cat) {
  enum class Kind { kNew, kChanged, kUnchanged };
  struct Plan {
    Kind kind = Kind::kUnchanged;
    std::string mime;          // the MIME type to write (empty: keep the stored one)
    bool addition = false;     // the addition step runs
    bool only_check = false;
    std::string handed_mime;   // the MIME type handed to the addition step
    int64_t id = 0;
    std::string error;         // the file failed
    bool skip = false;         // another writer stored it meanwhile
  };
  std::vector<Plan> plans(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    Entry& e = batch[i];
    Plan& p = plans[i];
    bool has_addition = false;
    const std::optional<CatalogRow> stored = cat.Find(e.path, &has_addition);
    if (!stored) {
      p.kind = Kind::kNew;
    } else {
      p.id = stored->id;
    }
    if (onlyMetadata) continue;
    const CatalogRow* o = stored ? &*stored : nullptr;
    if (e.need_mime) {
      if (!e.mime->ok()) {
        // A new file is recorded before its type is read; its failure comes after.
        p.error = e.mime->error().message();
        continue;
      }
      p.mime = e.mime->value();
      logging::Debug(logging::Rag(), "mime is empty, update mime", "fp", e.path);
    }
    if (o == nullptr) {
      p.addition = true;
      p.handed_mime = p.mime;
      continue;
    }
    if (!o->mime.empty() && o->size == e.size && o->modify_time == e.modify_time) {
      logging::Debug(logging::Rag(), "only check exist, check store file addition", "fp", e.path);
      p.kind = Kind::kUnchanged;
      p.only_check = true;
      p.handed_mime = o->mime;
      p.addition = !has_addition;
    } else {
      logging::Debug(logging::Rag(), "file update, update store file addition", "fp", e.path);
      p.kind = Kind::kChanged;
      p.addition = true;
      p.handed_mime = o->mime;
    }
  }

  // The costly checks run before the transaction, so the user's lock is held only for writes.
  std::vector<AdditionPlan> additions;
  for (size_t i = 0; i < batch.size(); ++i) {
    Plan& p = plans[i];
    if (!p.addition || !p.error.empty()) continue;
    AdditionPlan plan = PlanAddition(bfs, AdditionRequest{p.id, p.handed_mime, batch[i].path, p.only_check});
    plan.owner = i;
    additions.push_back(std::move(plan));
  }

  bool writes = !additions.empty();
  for (size_t i = 0; i < batch.size() && !writes; ++i) {
    writes = plans[i].kind != Kind::kUnchanged;
  }
  size_t failed = 0;
  if (writes) {
    auto tx = db_.Begin();
    if (!tx.ok()) return tx.error();
    if (Status s = LockUserCatalogue(*tx, uid); !s.ok()) return s.error();
    const int64_t now = tx->clock().NowUnix();

    // New files: look again under the lock; a file another writer recorded meanwhile is theirs.
    std::vector<std::string> new_paths;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (plans[i].kind == Kind::kNew) new_paths.push_back(batch[i].path);
    }
    auto recheck = [&](const std::vector<std::string>& paths) -> Status {
      auto rows = tx->Query(
          "SELECT id, path, size, modify_time, mime FROM file_metadata "
          "WHERE uid = ? AND path = ANY(?::text[]) ORDER BY id",
          uid, store::StringArray(paths));
      if (!rows.ok()) return rows.error();
      for (int r = 0; r < rows->size(); ++r) {
        cat.Add(rows->Text(r, 1), CatalogRow{ToInt(rows->Text(r, 0)), ToInt(rows->Text(r, 2)),
                                             ToInt(rows->Text(r, 3)),
                                             std::string(rows->Text(r, 4))});
      }
      return OkStatus();
    };
    if (!new_paths.empty()) {
      Status whole = tx->Savepoint([&](store::Tx&) { return recheck(new_paths); });
      if (!whole.ok()) {
        if (!tx->active()) return whole.error();
        // A path the database refuses fails alone.
        for (size_t i = 0; i < batch.size(); ++i) {
          if (plans[i].kind != Kind::kNew) continue;
          Status one = tx->Savepoint([&](store::Tx&) { return recheck({batch[i].path}); });
          if (!one.ok()) {
            if (!tx->active()) return one.error();
            plans[i].error = one.error().message();
            plans[i].skip = true;
          }
        }
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        if (plans[i].kind == Kind::kNew && cat.Contains(batch[i].path)) {
          plans[i].skip = true;
        }
      }
    }

    // Inserts of new records, with their ids back.
    std::vector<size_t> to_insert;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (plans[i].kind == Kind::kNew && !plans[i].skip) to_insert.push_back(i);
    }
    auto insert = [&](const std::vector<size_t>& list) -> Status {
      MetadataColumnsOf cols(batch, plans, list, [](const Plan& p) { return p.id; },
                             [](const Plan& p) -> const std::string& { return p.mime; });
      auto rows = tx->Query(
          "INSERT INTO file_metadata (created_at, updated_at, deleted_at, uid, path, name, mime, "
          "size, modify_time, sha256, ext) SELECT ?, ?, 0, ?, v.path, v.name, v.mime, v.size, "
          "v.modify_time, '', v.ext FROM unnest(?::text[], ?::text[], ?::text[], ?::bigint[], "
          "?::bigint[], ?::text[]) AS v(path, name, mime, size, modify_time, ext) "
          "RETURNING id, path",
          now, now, uid, cols.paths, cols.names, cols.mimes, cols.sizes, cols.times, cols.exts);
      if (!rows.ok()) return rows.error();
      std::unordered_map<std::string_view, int64_t> ids;
      for (int k = 0; k < rows->size(); ++k) ids.emplace(rows->Text(k, 1), ToInt(rows->Text(k, 0)));
      for (size_t i : list) {
        auto it = ids.find(batch[i].path);
        if (it != ids.end()) plans[i].id = it->second;
      }
      return OkStatus();
    };
    if (!to_insert.empty()) {
      Status whole = tx->Savepoint([&](store::Tx&) { return insert(to_insert); });
      if (!whole.ok()) {
        if (!tx->active()) return whole.error();
        for (size_t i : to_insert) {
          Status one = tx->Savepoint([&](store::Tx&) { return insert({i}); });
          if (!one.ok()) {
            if (!tx->active()) return one.error();
            plans[i].error = one.error().message();
            plans[i].addition = false;
          }
        }
      }
      for (size_t i : to_insert) {
        if (plans[i].id != 0) {
          cat.Add(batch[i].path,
                  CatalogRow{plans[i].id, batch[i].size, batch[i].modify_time, plans[i].mime});
        }
      }
    }

    // Updates of changed records: only non-empty values replace stored ones, except the size,
    // which is always the file's (a file truncated to zero bytes has size 0).
    std::vector<size_t> to_update;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (plans[i].kind == Kind::kChanged && plans[i].error.empty()) to_update.push_back(i);
    }
    auto update = [&](const std::vector<size_t>& list) -> Status {
      MetadataColumnsOf cols(batch, plans, list, [](const Plan& p) { return p.id; },
                             [](const Plan& p) -> const std::string& { return p.mime; });
      auto r = tx->Exec(
          "UPDATE file_metadata AS m SET name = CASE WHEN v.name <> '' THEN v.name ELSE m.name END, "
          "size = v.size, "
          "modify_time = CASE WHEN v.modify_time <> 0 THEN v.modify_time ELSE m.modify_time END, "
          "mime = CASE WHEN v.mime <> '' THEN v.mime ELSE m.mime END, "
          "ext = CASE WHEN v.ext <> '' THEN v.ext ELSE m.ext END, updated_at = ? "
          "FROM unnest(?::bigint[], ?::text[], ?::bigint[], ?::bigint[], ?::text[], ?::text[]) "
          "AS v(id, name, size, modify_time, mime, ext) WHERE m.id = v.id",
          now, cols.ids, cols.names, cols.sizes, cols.times, cols.mimes, cols.exts);
      if (!r.ok()) return r.error();
      return OkStatus();
    };
    if (!to_update.empty()) {
      Status whole = tx->Savepoint([&](store::Tx&) { return update(to_update); });
      if (!whole.ok()) {
        if (!tx->active()) return whole.error();
        for (size_t i : to_update) {
          Status one = tx->Savepoint([&](store::Tx&) { return update({i}); });
          if (!one.ok()) {
            if (!tx->active()) return one.error();
            plans[i].error = one.error().message();
          }
        }
      }
    }

    // Additions of the files whose records are written.
    std::vector<AdditionPlan> ready;
    for (auto& a : additions) {
      const Plan& p = plans[a.owner];
      if (!p.error.empty() || p.skip || p.id == 0) continue;
      a.file_id = p.id;
      ready.push_back(a);
    }
    if (Status s = WriteAdditions(*tx, ready); !s.ok()) return s.error();
    for (const auto& a : ready) {
      if (!a.error.empty()) {
        plans[a.owner].error = a.error;
      } else {
        cat.MarkAddition(batch[a.owner].path);  // known to exist from now on
      }
    }
    if (Status s = tx->Commit(); !s.ok()) return s.error();
  }

  for (size_t i = 0; i < batch.size(); ++i) {
    if (plans[i].error.empty()) continue;
    ++failed;
    logging::Warn(logging::Rag(), "store file metadata error", "uid", uid, "file", batch[i].path,
                  "error", plans[i].error);
  }
  return batch.size() - failed;
}

// ---------------------------------------------------------------------------------------------
// Single files: uploads

Status FileManager::storeFileMetadata(const BasePathFs& bfs, const std::string& uid,
                                      const std::string& path, bool onlyMetadata) {
  auto st = bfs.Stat(path);
  if (!st.ok()) return st.error();
  const std::string name = BaseName(path);
  const int64_t size = static_cast<int64_t>(st->st_size);
  const int64_t modify_time = GetFileModifyTimeUnix(*st);
  const std::string ext = Lower(Extension(path));

  // Look up, and insert when missing, under the user's lock.
  CatalogRow o;
  bool inserted = false;
  Status s = db_.Transaction([&](store::Tx& tx) -> Status {
    if (Status l = LockUserCatalogue(tx, uid); !l.ok()) return l;
    auto found = tx.Query(
        "SELECT id, size, modify_time, mime FROM file_metadata WHERE uid = ? AND path = ? "
        "ORDER BY id LIMIT 1",
        uid, path);
    if (!found.ok()) return found.error();
    if (found->size() > 0) {
      o = CatalogRow{ToInt(found->Text(0, 0)), ToInt(found->Text(0, 1)), ToInt(found->Text(0, 2)),
                     std::string(found->Text(0, 3))};
      return OkStatus();
    }
    const int64_t now = tx.clock().NowUnix();
    std::vector<EncodedRow> rows = {MetadataRow(now, uid, path, name, "", size, modify_time, ext)};
    std::vector<store::Rows> returned;
    auto r = tx.InsertRows(kMetadataTable, MetadataColumns(), rows, "RETURNING id", &returned);
    if (!r.ok()) return r.error();
    if (returned.empty() || returned[0].size() == 0) return Error("insert returned no id");
    o = CatalogRow{ToInt(returned[0].Text(0, 0)), size, modify_time, ""};
    inserted = true;
    return OkStatus();
  });
  if (!s.ok()) return s;
  if (onlyMetadata) return OkStatus();

  std::string mime;
  std::string handed = o.mime;
  if (o.mime.empty()) {
    auto m = GetFileMimeFS(bfs, path);
    if (!m.ok()) return m.error();
    mime = *m;
    if (inserted) handed = mime;
    logging::Debug(logging::Rag(), "mime is empty, update mime", "fp", path);
  }
  if (!o.mime.empty() && o.size == size && o.modify_time == modify_time) {
    logging::Debug(logging::Rag(), "only check exist, check store file addition", "fp", path);
    return storeFileAddition(bfs, uid, o.id, o.mime, path, true);
  }
  auto updated = db_.Exec(
      "UPDATE file_metadata SET name = CASE WHEN ? <> '' THEN ? ELSE name END, size = ?, "
      "modify_time = CASE WHEN ?::bigint <> 0 THEN ?::bigint ELSE modify_time END, "
      "mime = CASE WHEN ? <> '' THEN ? ELSE mime END, ext = CASE WHEN ? <> '' THEN ? ELSE ext END, "
      "updated_at = ? WHERE id = ?",
      name, name, size, modify_time, modify_time, mime, mime, ext, ext, db_.clock().NowUnix(), o.id);
  if (!updated.ok()) return updated.error();
  logging::Debug(logging::Rag(), "file update, update store file addition", "fp", path);
  return storeFileAddition(bfs, uid, o.id, handed, path, false);
}

Status FileManager::storeFileAddition(const BasePathFs& bfs, const std::string& uid,
                                      int64_t fileId, const std::string& mime,
                                      const std::string& path, bool onlyCheckExist) {
  auto existing = db_.Query("SELECT id FROM file_additions WHERE file_id = ? ORDER BY id LIMIT 1",
                            fileId);
  if (!existing.ok()) return existing.error();
  if (existing->size() > 0 && onlyCheckExist) return OkStatus();
  AdditionPlan plan = PlanAddition(bfs, AdditionRequest{fileId, mime, path, onlyCheckExist});
  std::vector<AdditionPlan> plans = {plan};
  return db_.Transaction([&](store::Tx& tx) -> Status {
    if (Status l = LockUserCatalogue(tx, uid); !l.ok()) return l;
    if (Status w = WriteAdditions(tx, plans); !w.ok()) return w;
    if (!plans[0].error.empty()) return Error(plans[0].error);
    return OkStatus();
  });
}

// ---------------------------------------------------------------------------------------------
// The addition backfill


Result<std::vector<store::FileMetadata>> FileManager::FindWithoutAddition() {
  // The work queue marks the records without an addition in a partial index (kept by triggers
  // on both tables), so the lowest of them are a probe of that index whatever the catalogue's
  // size, and a round that finds nothing reads nothing.
  auto rows = db_.Query(
      "SELECT m.* FROM file_work_queue q JOIN file_metadata m ON m.id = q.file_id "
      "WHERE NOT q.has_addition ORDER BY q.file_id LIMIT ?",
      static_cast<int64_t>(options_.backfill_batch));
  if (!rows.ok()) return rows.error();
  return store::ReadRecords<store::FileMetadata>(*rows);
}

Result<size_t> FileManager::BackfillOnce() {
  auto found = FindWithoutAddition();
  if (!found.ok()) {
    logging::Error(logging::Rag(), "check is null additions record error", "err", found.error());
    return found.error();
  }
  std::vector<store::FileMetadata> records = std::move(*found);
  if (records.empty()) return size_t{0};

  // The checks first, then one transaction per user holding that user's lock.
  std::vector<AdditionPlan> plans;
  plans.reserve(records.size());
  for (size_t i = 0; i < records.size() && !stopping(); ++i) {
    const auto& m = records[i];
    AdditionRequest req{static_cast<int64_t>(m.ID), m.Mime, m.Path, true};
    AdditionPlan plan = PlanAddition(UserView(m.UID), req);
    plan.owner = i;
    plans.push_back(std::move(plan));
  }
  std::vector<std::string> uids;
  for (const auto& p : plans) {
    const std::string& uid = records[p.owner].UID;
    if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
  }
  std::optional<Error> first_error;
  for (const auto& uid : uids) {
    std::vector<AdditionPlan> mine;
    for (const auto& p : plans) {
      if (records[p.owner].UID == uid) mine.push_back(p);
    }
    Status s = db_.Transaction([&](store::Tx& tx) -> Status {
      if (Status l = LockUserCatalogue(tx, uid); !l.ok()) return l;
      return WriteAdditions(tx, mine);
    });
    for (const auto& p : mine) {
      if (!s.ok() || !p.error.empty()) {
        Error err = s.ok() ? Error(p.error) : s.error();
        logging::Error(logging::Rag(), "extra store file addition error", "meta",
                       records[p.owner].ToJson().dump(), "err", err);
        if (!first_error) first_error = err;
      }
    }
  }
  if (first_error) return *first_error;  // the batch is taken again
  if (plans.empty()) return size_t{0};
  return records.size();
}

void FileManager::backfillLoop() {
  while (!stopping()) {
    auto done = BackfillOnce();
    if (!done.ok()) {
      if (!Pause(options_.backfill_error_pause)) return;
      continue;
    }
    if (*done == 0 && !Pause(options_.backfill_idle_pause)) return;
  }
}

}  // namespace semsearch::catalog
