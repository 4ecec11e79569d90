// Opening a catalogued file for indexing so that what is read is what was checked: the path is
// resolved the way BasePathFs resolves it (inside the root, or inside an allowed outside
// directory, links followed only where they stay inside), the resolved file is opened without
// following a last link, and the opened file itself is checked again (its own path and type).
// A swap of the path between the check and the read cannot redirect the read.
//
//   ConfinedFile f = OpenConfined(view, "/home/alice/Documents/a.txt");
//   if (f.presence == FilePresence::kPresent) read(f.fd.get(), ...);
//   if (f.presence == FilePresence::kGone) ... forget it (f.outside: its links lead out)
//   ... later: f.SameAs("/home/alice/Documents/a.txt") tells whether that path still names it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/base_path_fs.h"
#include "core/file_presence.h"
#include "core/unique_fd.h"

namespace semsearch {

struct ConfinedFile {
  FilePresence presence = FilePresence::kUnknown;
  // Gone because the path (or the file actually opened) leads outside the view: treated like a
  // file that does not exist.
  bool outside = false;
  int error_number = 0;   // the failing call's error number, when there was one
  std::string reason;     // why it is not present; "" when it is
  UniqueFd fd;            // open for reading when present
  struct stat st {};      // of the open file
  std::string real_path;  // the resolved path that was opened

  // Whether `path` (links followed, as a program handed that path would follow them) names the
  // open file: same device and inode. A path that cannot be inspected names nothing.
  bool SameAs(const std::string& path, const StatFunction& stat_fn = {}) const;
};

// Resolves `path` (absolute) within `view`, opens it read-only and checks the open file.
// Not-found errors and directories give kGone; a path or opened file outside the view gives
// kGone with `outside`; every other failure (permissions, I/O, link loops, names too long, a
// file that is not a regular file, a path swapped while it was opened) gives kUnknown.
ConfinedFile OpenConfined(const BasePathFs& view, const std::string& path);

}  // namespace semsearch
