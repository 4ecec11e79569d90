#include "catalog/stat_cache.h"

#include <limits.h>
#include <stdlib.h>

#include <memory>

#include "core/path.h"

namespace semsearch::catalog {

DirStatCache::DirStatCache(const BasePathFs& bfs) : bfs_(bfs), base_(CleanPath(bfs.root()) + "/") {}

bool DirStatCache::Allowed(const std::string& real_dir) const {
  if ((real_dir + "/").starts_with(base_)) return true;
  for (const auto& allowed : bfs_.white_list()) {
    if (real_dir == allowed || real_dir.starts_with(allowed + "/")) return true;
  }
  return false;
}

const std::optional<std::string>& DirStatCache::RealDir(std::string_view dir) {
  auto it = dirs_.find(std::string(dir));
  if (it != dirs_.end()) return it->second;
  std::optional<std::string> real;
  std::string target = dir.empty() ? CleanPath(bfs_.root()) : JoinPath(base_, dir);
  if (target.starts_with(base_) || target + "/" == base_) {
    std::unique_ptr<char, decltype(&free)> resolved(::realpath(target.c_str(), nullptr), &free);
    if (resolved && Allowed(resolved.get())) real = std::string(resolved.get());
  }
  return dirs_.emplace(std::string(dir), std::move(real)).first->second;
}

Result<struct stat> DirStatCache::Stat(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!path.starts_with("/") && !leaf.empty() && leaf != "." && leaf != "..") {
    const auto& real = RealDir(dir);
    if (real) {
      std::string full = *real + "/" + std::string(leaf);
      struct stat st {};
      if (::lstat(full.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return st;
    }
  }
  return bfs_.Stat(path);
}

}  // namespace semsearch::catalog
