/*
 * Answers stat and open for paths relative to a view's root by resolving each directory once with
 * realpath, accepting it only under the root or a white-listed directory, and keeping it open so
 * the last element is reached with fstatat or openat. RealDir caches each directory's verdict,
 * DirFd turns a path into an open directory and a leaf, and Stat and Open fall back to the view
 * whenever DirFd refuses or the leaf call fails or meets a link.
 */
#include "catalog/stat_cache.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <memory>

#include "core/path.h"

namespace semsearch::catalog {

DirStatCache::DirStatCache(const BasePathFs& bfs) : bfs_(bfs), base_(CleanPath(bfs.root()) + "/") {}

bool DirStatCache::Allowed(const std::string& real_dir) const {
  // Appending "/" lets the root itself match: with base_ "/h/a/", "/h/a" and "/h/a/x" pass but
  // "/h/ab" does not; white-list entries likewise need an exact match or a "/" boundary.
  if ((real_dir + "/").starts_with(base_)) return true;
  for (const auto& allowed : bfs_.white_list()) {
    if (real_dir == allowed || real_dir.starts_with(allowed + "/")) return true;
  }
  return false;
}

const std::optional<std::string>& DirStatCache::RealDir(std::string_view dir) {
  auto it = dirs_.find(dir);
  if (it != dirs_.end()) return it->second;
  std::optional<std::string> real;
  // A target that does not stay under base_ gets nullopt without calling realpath.
  std::string target = dir.empty() ? CleanPath(bfs_.root()) : JoinPath(base_, dir);
  if (target.starts_with(base_) || target + "/" == base_) {
    std::unique_ptr<char, decltype(&free)> resolved(::realpath(target.c_str(), nullptr), &free);
    if (resolved && Allowed(resolved.get())) real = std::string(resolved.get());
  }
  // Refusals are cached too, so each directory is resolved at most once per cache.
  return dirs_.emplace(std::string(dir), std::move(real)).first->second;
}

int DirStatCache::DirFd(std::string_view path, std::string_view* leaf) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  *leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Absolute paths and leaves of "", "." or ".." skip the shortcut and go to the view.
  if (path.starts_with("/") || leaf->empty() || *leaf == "." || *leaf == "..") return -1;
  const auto& real = RealDir(dir);
  if (!real) return -1;
  auto it = open_dirs_.find(*real);
  if (it == open_dirs_.end()) {
    UniqueFd fd(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    // At 32 open directories all are closed at once before the new one is added.
    if (open_dirs_.size() == kOpenDirs) open_dirs_.clear();
    it = open_dirs_.emplace(*real, std::move(fd)).first;
  }
  return it->second.get();
}

Result<struct stat> DirStatCache::Stat(std::string_view path) {
  std::string_view leaf;
  int dir = DirFd(path, &leaf);
  if (dir >= 0) {
    struct stat st {};
    leaf_.assign(leaf);
    // A leaf that is a link is not answered here; the view decides where it leads.
    if (::fstatat(dir, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISLNK(st.st_mode)) {
      return st;
    }
  }
  return bfs_.Stat(path);
}

Result<UniqueFd> DirStatCache::Open(std::string_view path) {
  std::string_view leaf;
  int dir = DirFd(path, &leaf);
  if (dir >= 0) {
    // O_NOFOLLOW: a last element that is a link goes to the view, which checks where it leads.
    leaf_.assign(leaf);
    UniqueFd fd(::openat(dir, leaf_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.valid()) return fd;
  }
  return bfs_.Open(path);
}

}  // namespace semsearch::catalog
