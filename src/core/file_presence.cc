/*
 * Runs stat on a path, through the injected function or the real one, and sorts the outcome into
 * present, gone or unknown with a reason; a directory counts as gone.
 */
#include "core/file_presence.h"

#include <cerrno>

#include "core/base_path_fs.h"

namespace semsearch {

FilePresence PresenceOfErrno(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR ? FilePresence::kGone
                                                           : FilePresence::kUnknown;
}

int SystemStat(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 ? 0 : errno;
}

FileProbe ProbeFile(const std::string& path, const StatFunction& stat_fn) {
  FileProbe p;
  int e = stat_fn ? stat_fn(path, &p.st) : SystemStat(path, &p.st);
  if (e != 0) {
    p.error_number = e;
    p.presence = PresenceOfErrno(e);
    p.reason = "stat " + path + ": " + ErrnoText(e);
    return p;
  }
  // Reached only when stat succeeded, so st is filled; a directory is treated like a missing file.
  if (S_ISDIR(p.st.st_mode)) {
    p.presence = FilePresence::kGone;
    p.reason = path + " is a directory";
    return p;
  }
  p.presence = FilePresence::kPresent;
  return p;
}

}  // namespace semsearch
