// Whether a catalogued file is still there: the one rule that decides when a file may be forgotten.
// Only a file that does not exist (ENOENT, ENOTDIR) or that is now a directory is gone; any other
// failure to inspect it (EACCES, EIO, ELOOP, ENAMETOOLONG, ...) says nothing about the file, so its
// records are kept and it is looked at again later.
//
//   FileProbe p = ProbeFile(path);             // stat, following links
//   if (p.presence == FilePresence::kGone) ... delete its records
//   else if (p.presence == FilePresence::kUnknown) ... keep them, log p.reason, skip for now
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace semsearch {

enum class FilePresence {
  kPresent,  // exists and is not a directory
  kGone,     // does not exist, or is a directory
  kUnknown,  // could not be inspected; nothing is known
};

// ENOENT and ENOTDIR: gone; every other error number: unknown.
FilePresence PresenceOfErrno(int error_number);

// stat(2) as a replaceable function: 0 and `st` filled, or the error number.
using StatFunction = std::function<int(const std::string& path, struct stat* st)>;

// The system's stat(2) (follows links).
int SystemStat(const std::string& path, struct stat* st);

struct FileProbe {
  FilePresence presence = FilePresence::kUnknown;
  int error_number = 0;  // set when stat failed
  struct stat st {};     // valid when stat succeeded
  std::string reason;    // "stat <path>: <errno text>" or "<path> is a directory"; "" when present
};

// Inspects `path` with `stat_fn` (SystemStat when empty) and classifies the outcome.
FileProbe ProbeFile(const std::string& path, const StatFunction& stat_fn = {});

}  // namespace semsearch
