// Whether a catalogued path is still to be indexed for its user: the one place that says so. The
// scheduler asks before it claims a file, the search filter before it shows a hit; each decides
// what to do with the answer (forget the file, hide it, mark it unsupported).
//
//   IndexableCheck check({home_root, &ignore_rules, nightly});
//   IndexableVerdict v = check.Check(uid, "Documents/a.pdf");   // rules, then the disk
//   if (v.kind == Indexability::kIndexable) ... v.abs_path
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/file_presence.h"
#include "userconfig/ignore_cache.h"

namespace semsearch::catalog {

enum class Indexability {
  kIndexable,        // passes every rule and is on disk
  kIgnored,          // matched by the user's ignore patterns
  kOutsideHome,      // the path leaves the user's home (or the uid is no directory name)
  kHiddenInNightly,  // a nightly build does not index "Pictures/"
  kGone,             // not on disk, or a directory now
  kUnknown,          // could not be inspected: nothing is known about the file
};

struct IndexableVerdict {
  Indexability kind = Indexability::kUnknown;
  std::string abs_path;  // <home root>/<uid>/<path>; empty when kOutsideHome
  std::string reason;    // kGone and kUnknown: why
};

struct IndexableRules {
  std::string user_home_dir;                         // homes lie at <user_home_dir>/<uid>
  const userconfig::IgnoreRules* ignore = nullptr;   // nullptr: nothing is ignored
  bool nightly = false;                              // the build version contains "-nightly"
  StatFunction stat;                                 // how files are inspected; empty: stat(2)
};

// <home root>/<uid>/<path>, or nothing when that leaves the user's home.
std::optional<std::string> CataloguedAbsolutePath(const std::string& user_home_dir,
                                                  const std::string& uid, const std::string& path);

// A nightly build leaves the files under "Pictures/" unindexed.
bool HiddenInNightly(bool nightly, std::string_view path);

class IndexableCheck {
 public:
  explicit IndexableCheck(IndexableRules rules) : rules_(std::move(rules)) {}

  // The rules alone, first failing one wins: ignored, outside the home, hidden in a nightly
  // build. Touches no disk.
  IndexableVerdict ByRules(const std::string& uid, const std::string& path) const;

  // The rules, then the file itself (stat, links followed): gone or unknown.
  IndexableVerdict Check(const std::string& uid, const std::string& path) const;

 private:
  IndexableRules rules_;
};

}  // namespace semsearch::catalog
