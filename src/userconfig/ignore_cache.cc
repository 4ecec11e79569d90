/*
 * Keeps one list of compiled ignore patterns per user, replaced as a whole by Refresh and read
 * through Find by the matching and listing methods. Each list is built outside the lock and then
 * published as a shared pointer to a const vector, so a reader keeps matching against its own
 * snapshot while Refresh swaps in a new one. A path is ignored when any entry's glob matches it
 * whole or when it starts with that entry's literal directory prefix.
 */
#include "userconfig/ignore_cache.h"

#include "core/log.h"
#include "core/path.h"

namespace semsearch::userconfig {

namespace {

// The trailing "/" makes the prefix test match only whole path components, so a directory such as
// "Photos" does not also cover "PhotosOld".
std::string DirectoryPrefix(std::string_view pattern) {
  std::string prefix = JoinPath("/", pattern);
  prefix += '/';
  return prefix;
}

}  // namespace

// Because "*" also matches "/", these patterns cover every file at any depth below each directory.
IgnorePatternCache::IgnorePatternCache(std::string external_dir, std::string oneway_sync_dir)
    : external_pattern_(std::move(external_dir) + "/*"),
      oneway_sync_pattern_(std::move(oneway_sync_dir) + "/*") {}

void IgnorePatternCache::Refresh(const UserConfig& uf) {
  auto entries = std::make_shared<Entries>();
  if (uf.IgnorePatterns.has_value()) {
    for (const auto& p : uf.IgnorePatterns->items) {
      if (p.Disable.value_or(false)) continue;
      auto glob = Glob::Compile(p.Pattern);
      // A bad user pattern is logged and skipped, and the remaining patterns still apply.
      if (!glob.ok()) {
        logging::Error(logging::UserConfig(), "parse glob pattern error", "err", glob.error(),
                       "pattern", p.Pattern);
        continue;
      }
      entries->push_back({p.Pattern, std::move(glob).value(), DirectoryPrefix(p.Pattern)});
    }
  }
  // An absent setting counts as false, so external media is ignored unless it is enabled
  // explicitly.
  if (!uf.EnableExternalMedia.value_or(false)) {
    auto glob = Glob::Compile(external_pattern_);
    if (glob.ok()) {
      entries->push_back({external_pattern_, std::move(glob).value(), DirectoryPrefix(external_pattern_)});
    } else {
      logging::Error(logging::UserConfig(), "parse external media pattern error", "err", glob.error());
    }
  }
  if (!uf.EnableLocalSync.value_or(false)) {
    auto glob = Glob::Compile(oneway_sync_pattern_);
    if (glob.ok()) {
      entries->push_back({oneway_sync_pattern_, std::move(glob).value(),
                          DirectoryPrefix(oneway_sync_pattern_)});
    } else {
      logging::Error(logging::UserConfig(), "parse oneway-sync pattern error", "err", glob.error());
    }
  }
  // The lock is held only for the swap, and a later Refresh for the same UID replaces the earlier
  // list.
  std::shared_ptr<const Entries> stored = std::move(entries);
  std::lock_guard<std::mutex> lock(ignoreLock_);
  ignoreCaches_[uf.UID] = std::move(stored);
}

std::shared_ptr<const IgnorePatternCache::Entries> IgnorePatternCache::Find(
    const std::string& uid) const {
  std::lock_guard<std::mutex> lock(ignoreLock_);
  auto it = ignoreCaches_.find(uid);
  // An unknown user yields nullptr, which both callers treat as having no patterns.
  return it == ignoreCaches_.end() ? nullptr : it->second;
}

std::vector<std::string> IgnorePatternCache::GetUserIgnorePatterns(const std::string& uid) const {
  std::vector<std::string> patterns;
  auto entries = Find(uid);
  if (!entries) return patterns;
  patterns.reserve(entries->size());
  for (const auto& e : *entries) patterns.push_back(e.Pattern);
  return patterns;
}

bool IgnorePatternCache::IgnoreMatch(const std::string& uid, std::string_view path) const {
  auto entries = Find(uid);
  if (!entries || entries->empty()) return false;
  for (const auto& e : *entries) {
    if (e.impl.Match(path)) return true;
  }
  // A pattern naming a directory ignores everything below it, taken literally.
  std::string file = JoinPath("/", path);
  for (const auto& e : *entries) {
    if (file.compare(0, e.dir_prefix.size(), e.dir_prefix) == 0) return true;
  }
  return false;
}

}  // namespace semsearch::userconfig
