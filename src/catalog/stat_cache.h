// File status for many paths of one view, with each directory resolved once.
//
// BasePathFs::Stat resolves every element of every path. For a listing of a whole tree that is
// most of the cost, so this resolves each directory once (with the view's rules) and takes the
// status of the last element directly. Whenever the shortcut could differ from the view (the
// directory is refused or missing, the last element is a link or cannot be read) it asks the view
// itself, so results and error texts are the view's.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base_path_fs.h"
#include "core/result.h"

namespace semsearch::catalog {

class DirStatCache {
 public:
  explicit DirStatCache(const BasePathFs& bfs);

  // As bfs.Stat(path) for a relative path without "." or ".." elements.
  Result<struct stat> Stat(std::string_view path);

 private:
  // The real, allowed directory for a relative directory ("" for the root); nullopt when the
  // shortcut does not apply to files inside it.
  const std::optional<std::string>& RealDir(std::string_view dir);
  bool Allowed(const std::string& real_dir) const;

  const BasePathFs& bfs_;
  std::string base_;  // the cleaned root followed by "/"
  std::unordered_map<std::string, std::optional<std::string>> dirs_;
};

}  // namespace semsearch::catalog
