// A private scratch directory that cleans up after itself.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace semsearch {

// Makes "<parent>/<prefix>XXXXXX" (mode 0700) and removes it with everything in it when it goes.
// Construction never throws: ok() says whether the directory exists, status() why it does not.
class TempDir {
 public:
  // `parent` "" is the system's temp dir (TMPDIR, else /tmp).
  explicit TempDir(std::string_view prefix, const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return status_.ok(); }
  // "mkdirtemp <parent>/<prefix>*: <reason>" when the directory could not be made.
  const Status& status() const { return status_; }
  // The directory; "" when !ok().
  const std::string& path() const { return path_; }

  // Removes the directory now, telling why when that fails; afterwards (and at destruction)
  // nothing more is removed.
  Status Remove();

 private:
  std::string path_;
  Status status_;
  bool removed_ = false;
};

}  // namespace semsearch
