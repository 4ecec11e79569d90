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
                            const std::string& uid, bool onlyMetadata) {
  // The backfill stands aside while a pass runs (see BackfillOnce).
  struct Running {
    std::atomic<int>& n;
    explicit Running(std::atomic<int>& count) : n(count) { ++n; }
    ~Running() { --n; }
  } running(passes_running_);
  // The catalogue is read while fdfind lists the tree. The listing goes to an unnamed temporary
  // file: nothing is written for the user unless the listing succeeds, and the pass holds only
  // a window of it in memory.
  std::optional<Result<Catalogue>> loaded;
  std::thread loader([&] {
    loaded.emplace(LoadCatalogue(
        db_, uid, onlyMetadata ? CatalogueRead::kPaths : CatalogueRead::kRecordsAndAdditions));
  });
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
        // Pass 1 writes nothing for a catalogued file, so it needs no status: in a home at rest
        // that is every file. (Its size and time stay unset; the writer only counts it.)
        if (onlyMetadata && cat.Contains(e.path)) continue;
        auto st = files.Stat(e.path);
        if (!st.ok()) {
          chunk->errors[i] = st.error();
          continue;
        }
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

}  // namespace semsearch::catalog
