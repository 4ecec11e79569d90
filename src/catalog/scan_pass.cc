// One pass over one user's tree: the listing and the stored catalogue are read side by side, then
// the listed files flow through worker threads (status, MIME type) to the catalogue writer.
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "catalog/catalogue_store.h"
#include "catalog/catalogue_writer.h"
#include "catalog/file_manager.h"
#include "catalog/stat_cache.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace semsearch::catalog {

Status FileManager::FindNew(const BasePathFs& bfs, const userconfig::UserConfig& uc,
                            const std::string& uid, bool onlyMetadata, KeptListing* kept) {
  // The backfill stands aside while a pass runs (see BackfillOnce).
  struct Running {
    std::atomic<int>& n;
    explicit Running(std::atomic<int>& count) : n(count) { ++n; }
    ~Running() { --n; }
  } running(passes_running_);
  // The catalogue is read while fdfind lists the tree, unless the pass may end without reading it
  // (see the header). The listing goes to an unnamed temporary file: nothing is written for the
  // user unless the listing succeeds, and the pass holds only a window of it in memory.
  std::optional<Result<Catalogue>> loaded;
  uint64_t deletions = 0;  // catalogue deletions ended before the read, and when it began
  std::chrono::steady_clock::time_point read_at;
  auto load = [&] {
    deletions = CatalogueDeletionsEnded();
    read_at = std::chrono::steady_clock::now();
    loaded.emplace(LoadCatalogue(
        db_, uid, onlyMetadata ? CatalogueRead::kPaths : CatalogueRead::kRecordsAndAdditions));
  };
  ListingPrint print{RecipeFor(bfs, uc, uid)};
  std::optional<QuietPass> quiet;  // pass 2: the last quiet pass 2, set again only if it holds
  if (!onlyMetadata && kept != nullptr) std::swap(quiet, kept->quiet_pass);
  const bool may_end_early =
      onlyMetadata ? kept != nullptr && kept->full_pass.has_value()
                   : quiet && quiet->recipe == print.recipe &&
                         quiet->deletions == CatalogueDeletionsEnded() &&
                         std::chrono::steady_clock::now() - quiet->at < options_.quiet_pass_trust;
  std::thread loader;
  if (!may_end_early) loader = std::thread(load);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> listing(nullptr, &std::fclose);
  Status listed = OkStatus();
  if (!onlyMetadata && kept != nullptr && kept->file && kept->print.recipe == print.recipe) {
    listing = std::move(kept->file);
    print = kept->print;
    logging::Debug(logging::Rag(), "listing of the metadata pass reused", "uid", uid);
  } else {
    listing.reset(std::tmpfile());
    listed = listing ? ListToFile(listing.get(), &print)
                     : Error("cannot create the listing file: " + ErrnoText(errno));
  }
  if (kept != nullptr) {
    kept->file.reset();
    if (!onlyMetadata) kept->full_pass.reset();  // set again when this pass completes
  }
  if (loader.joinable()) loader.join();
  if (!listed.ok()) {
    logging::Error(logging::Rag(), "fd command failed", "err", listed.error());
    return listed;
  }
  if (may_end_early) {
    if (onlyMetadata && print == *kept->full_pass) {
      logging::Debug(logging::Rag(), "nothing new since the last full pass", "uid", uid);
      kept->file = std::move(listing);
      kept->print = std::move(print);
      return OkStatus();
    }
    if (!onlyMetadata) {
      std::optional<FilesPrint> files = PrintListedFiles(bfs, listing.get());
      if (files && *files == quiet->files) {
        logging::Debug(logging::Rag(), "nothing changed since the last quiet pass", "uid", uid);
        kept->full_pass = std::move(print);
        kept->quiet_pass = std::move(quiet);
        return OkStatus();
      }
    }
    load();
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
    size_t uncatalogued = 0;  // pass 1: listed files missing from the catalogue
    FilesPrint files;         // pass 2: of the files examined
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
        // Pass 1 writes nothing for a catalogued file, so it needs no status: in a home at rest
        // that is every file. (Its size and time stay unset; the writer only counts it.)
        if (onlyMetadata) {
          if (cat.Contains(e.path)) continue;
          ++chunk->uncatalogued;
        }
        auto st = files.Stat(e.path);
        if (!st.ok()) {
          chunk->errors[i] = st.error();
          continue;
        }
        e.size = static_cast<int64_t>(st->st_size);
        e.modify_time = GetFileModifyTimeUnix(*st);
        if (onlyMetadata) continue;
        chunk->files.Add(e.path, e.size, e.modify_time);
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
  size_t uncatalogued = 0;
  FilesPrint files;
  bool quiet_now = true;  // pass 2: no file failed, nothing written
  std::vector<Entry> batch;
  batch.reserve(options_.batch_size);
  auto store_batch = [&]() -> Result<size_t> {
    bool wrote = false;
    auto stored = StoreBatch(bfs, uid, onlyMetadata, batch, cat, nullptr, &wrote);
    if (wrote || !stored.ok() || *stored != batch.size()) quiet_now = false;
    return stored;
  };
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
    uncatalogued += chunk->uncatalogued;
    files.files += chunk->files.files;
    files.hash_sum += chunk->files.hash_sum;
    for (size_t i = 0; i < chunk->entries.size(); ++i) {
      if (chunk->errors[i]) {
        logging::Warn(logging::Rag(), "store file metadata error", "uid", uid, "file",
                      chunk->entries[i].path, "error", *chunk->errors[i]);
        quiet_now = false;
        continue;
      }
      batch.push_back(std::move(chunk->entries[i]));
      if (batch.size() < options_.batch_size) continue;
      auto stored = store_batch();
      batch.clear();
      if (!stored.ok()) {
        logging::Error(logging::Rag(), "batch commit error", "err", stored.error());
        return stored.error();
      }
      counter += *stored;
      logging::Debug(logging::Rag(), "batch committed", "uid", uid, "processed_files", counter);
    }
  }
  bool complete = true;
  if (!batch.empty()) {
    if (stopping()) return Error("context canceled");
    auto stored = store_batch();
    if (!stored.ok()) {
      logging::Error(logging::Rag(), "final commit error", "err", stored.error());
      complete = false;
    } else {
      counter += *stored;
    }
  }
  if (kept != nullptr && complete && !stopping()) {
    if (!onlyMetadata) {
      if (quiet_now) kept->quiet_pass = QuietPass{print.recipe, files, deletions, read_at};
      kept->full_pass = std::move(print);
    } else if (uncatalogued == 0) {
      kept->file = std::move(listing);
      kept->print = std::move(print);
    }
  }
  logging::Debug(logging::Rag(), "directory scan completed", "uid", uid, "path", bfs.root(),
                 "processed_files", counter);
  return OkStatus();
}

void FilesPrint::Add(std::string_view path, int64_t size, int64_t modify_time) {
  // splitmix64's finaliser spreads each value over all bits before they are combined.
  auto mix = [](uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  ++files;
  hash_sum += mix(std::hash<std::string_view>{}(path) ^
                  mix(static_cast<uint64_t>(size) ^ mix(static_cast<uint64_t>(modify_time))));
}

std::optional<FilesPrint> FileManager::PrintListedFiles(const BasePathFs& bfs,
                                                        std::FILE* listing) const {
  std::rewind(listing);
  DirStatCache cache(bfs);
  FilesPrint print;
  char* line = nullptr;
  size_t cap = 0;
  bool examined = true;
  for (ssize_t n; examined && !stopping() && (n = ::getline(&line, &cap, listing)) > 0;) {
    std::string_view path(line, static_cast<size_t>(n));
    if (path.ends_with('\n')) path.remove_suffix(1);
    auto st = cache.Stat(path);
    examined = st.ok();
    if (examined) {
      print.Add(path, static_cast<int64_t>(st->st_size), GetFileModifyTimeUnix(*st));
    }
  }
  std::free(line);
  if (!examined || stopping()) return std::nullopt;
  return print;
}

}  // namespace semsearch::catalog
