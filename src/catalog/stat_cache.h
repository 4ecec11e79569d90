// File status and opening for many paths of one view, with each directory resolved once.
//
// BasePathFs resolves every element of every path. For a listing of a whole tree that is most of
// the cost, so this resolves each directory once (with the view's rules), keeps the directories
// it meets open (a few dozen at most: a parallel listing interleaves the directories it walks),
// and reaches the last element relative to one. Whenever the shortcut could differ from the view
// (the directory is refused or missing, the last element is a link or cannot be reached) it asks
// the view itself, so results and error texts are the view's. Not for concurrent use: one per
// thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base_path_fs.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace semsearch::catalog {

class DirStatCache {
 public:
  explicit DirStatCache(const BasePathFs& bfs);

  // As bfs.Stat(path) and bfs.Open(path), for relative paths without "." or ".." elements.
  Result<struct stat> Stat(std::string_view path);
  Result<UniqueFd> Open(std::string_view path);

 private:
  // The real, allowed directory for a relative directory ("" for the root); nullopt when the
  // shortcut does not apply to files inside it.
  const std::optional<std::string>& RealDir(std::string_view dir);
  bool Allowed(const std::string& real_dir) const;
  // The opened directory of `path` and its last element; -1 when the shortcut does not apply.
  int DirFd(std::string_view path, std::string_view* leaf);

  // Heterogeneous lookup, so a probe with a path's directory part allocates nothing.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const BasePathFs& bfs_;
  std::string base_;  // the cleaned root followed by "/"
  std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>> dirs_;
  static constexpr size_t kOpenDirs = 32;
  std::unordered_map<std::string, UniqueFd> open_dirs_;  // by real directory
  std::string leaf_;  // the last element as a C string, reused from call to call
};

}  // namespace semsearch::catalog
