// The listing of a user's tree: fdfind run in the home directory, its paths handed over as it
// prints them.
#include <cerrno>
#include <cstdio>

#include "catalog/fd.h"
#include "catalog/file_manager.h"
#include "core/log.h"

namespace semsearch::catalog {

// Collects every path fdfind prints, in order; on a failed listing the gathered paths are dropped
// and only the error is returned.
Result<std::vector<std::string>> FileManager::FindFilesUsingFd(const std::string& rootPath,
                                                               const userconfig::UserConfig& uc,
                                                               const std::string& uid) const {
  std::vector<std::string> paths;
  Status s = ListFiles(rootPath, FdArgsFor(uc, uid),
                       [&](std::string p) { paths.push_back(std::move(p)); });
  if (!s.ok()) return s.error();
  return paths;
}

// Combines the manager's ignore patterns, the user's own patterns, two user switches that count as
// off when unset, and two settings directories; RecipeFor reuses these arguments, so recipes
// compare equal only when these inputs give equal arguments.
std::vector<std::string> FileManager::FdArgsFor(const userconfig::UserConfig& uc,
                                                const std::string& uid) const {
  FdSearch search;
  search.default_excludes = ignore_patterns_;
  search.user_excludes = um_->GetUserIgnorePatterns(uid);
  search.enable_local_sync = uc.EnableLocalSync.value_or(false);
  search.enable_external_media = uc.EnableExternalMedia.value_or(false);
  search.onewaysync_dir = settings_.filedisk_onewaysync_dir;
  search.external_dir = settings_.filedisk_external_dir;
  return BuildFdArgs(search);
}

Status FileManager::ListFiles(const std::string& rootPath, const std::vector<std::string>& args,
                              const std::function<void(std::string)>& emit) const {
  // Nothing runs when fdfind is not found in PATH.
  auto fd = LookPath(kFdCommand, Getenv("PATH"));
  if (!fd.ok()) return Error("fdfind command not found: " + fd.error().message());

  // The argument text is joined only when debug logging is on; {"-t", "f"} logs as "[-t f]".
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
  // The runner polls this, so a stopping manager can end the listing early.
  options.cancelled = [this] { return stopping(); };
  FdOutputParser parser(emit);
  // Streamed output reaches the parser here, so emit can see paths while fdfind still runs.
  options.on_stdout = [&](std::string_view chunk) { parser.Feed(chunk); };
  auto result = options_.runner->Run(options);
  // A run that fails to start or exits unsuccessfully becomes an error; paths already emitted are
  // not taken back.
  if (!result.ok() || !result->Succeeded()) {
    return Error("fdfind command failed: " + ProcessFailureText(result));
  }
  // A runner that does not stream hands the whole listing back at the end.
  if (!result->out.empty()) parser.Feed(result->out);
  // Called once after all output, streamed or returned at the end, has been fed.
  parser.Finish();
  return OkStatus();
}

ListingRecipe FileManager::RecipeFor(const BasePathFs& bfs, const userconfig::UserConfig& uc,
                                     const std::string& uid) const {
  return ListingRecipe{bfs.root(), FdArgsFor(uc, uid), Getenv("RAG_TRAIN_DIR")};
}

Status FileManager::ListToFile(std::FILE* out, ListingPrint* print) const {
  const ListingRecipe& recipe = print->recipe;
  // hash_sum adds std::hash of each kept path, so the same set of paths in any order gives the
  // same print.
  print->paths = print->hash_sum = 0;
  bool written = true;
  Status listed = ListFiles(recipe.root, recipe.fd_args, [&](std::string path) {
    // An empty train_dir keeps every path; otherwise only paths starting with it are counted and
    // written.
    if (!recipe.train_dir.empty() && !path.starts_with(recipe.train_dir)) return;
    ++print->paths;
    print->hash_sum += std::hash<std::string>{}(path);
    path.push_back('\n');
    // Once a write fails, later paths are still counted but no longer written.
    written = written && std::fwrite(path.data(), 1, path.size(), out) == path.size();
  });
  if (!listed.ok()) return listed;
  // Write errors surface only after the whole listing; the flush makes buffered lines reach the
  // file.
  if (!written || std::fflush(out) != 0) return Error("cannot write the listing: " + ErrnoText(errno));
  return OkStatus();
}

}  // namespace semsearch::catalog
