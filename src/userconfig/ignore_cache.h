// The compiled ignore patterns of every user, rebuilt from a user's settings record and read by
// the scanner, the embedding scheduler and the search filter.
//
// A user's list holds, in order: the user's enabled patterns that compile, then "<external>/*"
// unless external media is enabled, then "<one-way-sync>/*" unless local sync is enabled. A list
// is never changed once stored, only replaced whole, so matching runs outside the lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "userconfig/glob.h"
#include "userconfig/user_config.h"

namespace semsearch::userconfig {

// What the rest of the service asks about a user's ignored files (fakeable in tests).
class IgnoreRules {
 public:
  virtual ~IgnoreRules() = default;
  // The pattern texts in force for the user, in order; empty when the user has no entry.
  virtual std::vector<std::string> GetUserIgnorePatterns(const std::string& uid) const = 0;
  // Whether `path` (relative to the user's home, e.g. "Documents/report.pdf") is ignored.
  virtual bool IgnoreMatch(const std::string& uid, std::string_view path) const = 0;
};

// One compiled pattern.
struct GlobCache {
  std::string Pattern;
  Glob impl;
  // "/" + Pattern, cleaned as a path, + "/": a path below this directory is ignored too.
  std::string dir_prefix;
};

class IgnorePatternCache final : public IgnoreRules {
 public:
  // The two directory names inside every home (".media" and ".oneway-sync").
  IgnorePatternCache(std::string external_dir, std::string oneway_sync_dir);

  // Rebuilds the entry of uf.UID from the record (an empty list is stored too).
  void Refresh(const UserConfig& uf);

  std::vector<std::string> GetUserIgnorePatterns(const std::string& uid) const override;
  bool IgnoreMatch(const std::string& uid, std::string_view path) const override;

 private:
  using Entries = std::vector<GlobCache>;
  std::shared_ptr<const Entries> Find(const std::string& uid) const;

  const std::string external_pattern_;
  const std::string oneway_sync_pattern_;

  mutable std::mutex ignoreLock_;  // guards ignoreCaches_ (never held while matching or doing I/O)
  std::unordered_map<std::string, std::shared_ptr<const Entries>> ignoreCaches_;
};

}  // namespace semsearch::userconfig
