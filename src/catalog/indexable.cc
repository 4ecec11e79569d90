/*
 * Decides, first by fixed rules and then by the disk, whether a user's catalogued path is still to
 * be indexed. CataloguedAbsolutePath builds <home root>/<uid>/<path> and keeps it only when it
 * lies strictly inside that home. ByRules applies the ignore patterns, that containment test and
 * the nightly rule in that order, without any disk access. Check runs ByRules and probes the file
 * only when the answer is indexable.
 */
#include "catalog/indexable.h"

#include "core/path.h"

namespace semsearch::catalog {

std::optional<std::string> CataloguedAbsolutePath(const std::string& user_home_dir,
                                                  const std::string& uid, const std::string& path) {
  std::string home = JoinPath(user_home_dir, uid);
  std::string abs = JoinPath(home, path);
  // A catalogue path never leaves its owner's home.
  if (uid.empty() || uid.find('/') != std::string::npos || uid == "." || uid == ".." ||
      abs.size() <= home.size() || abs.compare(0, home.size(), home) != 0 || abs[home.size()] != '/') {
    // Examples with home "/h/alice": path "" gives "/h/alice", no longer than home; ".." gives a
    // shorter string; the '/' test rejects siblings such as "/h/alicex".
    return std::nullopt;
  }
  return abs;
}

bool HiddenInNightly(bool nightly, std::string_view path) {
  return nightly && path.starts_with("Pictures/");
}

IndexableVerdict IndexableCheck::ByRules(const std::string& uid, const std::string& path) const {
  IndexableVerdict v;
  auto abs = CataloguedAbsolutePath(rules_.user_home_dir, uid, path);
  // Filled even for ignored or nightly verdicts; empty only when the path leaves the home.
  if (abs) v.abs_path = *abs;
  if (rules_.ignore != nullptr && rules_.ignore->IgnoreMatch(uid, path)) {
    v.kind = Indexability::kIgnored;
  } else if (!abs) {
    v.kind = Indexability::kOutsideHome;
  } else if (HiddenInNightly(rules_.nightly, path)) {
    v.kind = Indexability::kHiddenInNightly;
  } else {
    v.kind = Indexability::kIndexable;
  }
  return v;
}

IndexableVerdict IndexableCheck::Check(const std::string& uid, const std::string& path) const {
  IndexableVerdict v = ByRules(uid, path);
  // Only indexable verdicts reach the disk, so an ignored file that is also gone still reports
  // "ignored".
  if (v.kind != Indexability::kIndexable) return v;
  FileProbe probe = ProbeFile(v.abs_path, rules_.stat);
  if (probe.presence == FilePresence::kGone) {
    v.kind = Indexability::kGone;
  } else if (probe.presence == FilePresence::kUnknown) {
    v.kind = Indexability::kUnknown;
  }
  // Copied for every probed outcome; the test expects it empty when the file is present.
  v.reason = probe.reason;
  return v;
}

}  // namespace semsearch::catalog
