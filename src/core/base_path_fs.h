// BasePathFs: the one way a path from a user, the catalogue or a request becomes a real path.
// A view is confined to one directory tree (a user's home); symbolic links may lead out of it
// only into the directories of its white list. A view never changes and is safe to share.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace semsearch {

inline constexpr const char* kFileNotExist = "file does not exist";
inline constexpr const char* kPermissionDenied = "permission denied";

class BasePathFs {
 public:
  // Fails unless `root` and every white-list entry are absolute paths. Touches nothing on disk.
  static Result<BasePathFs> NewBasePathFs(std::string root, std::vector<std::string> white_list);

  // The real path for `name` (relative to the root, or absolute): "file does not exist" when it
  // leads out of the tree, "permission denied" when its links lead outside the tree and the white
  // list. A missing file is not refused: its cleaned path comes back and stat/open report it.
  Result<std::string> RealPath(std::string_view name) const;

  // RealPath, then stat/open; errors read "<op> <path>: <reason>".
  Result<struct stat> Stat(std::string_view name) const;
  Result<UniqueFd> Open(std::string_view name) const;

  // Whether a resolved (absolute, link-free) path lies inside the root or an allowed outside
  // directory: where RealPath lets links lead.
  bool Allows(std::string_view real) const;

  const std::string& root() const { return root_; }
  const std::vector<std::string>& white_list() const { return white_list_; }

 private:
  BasePathFs(std::string root, std::vector<std::string> white_list)
      : root_(std::move(root)), white_list_(std::move(white_list)) {}
  // The path a failure refers to travels beside the error (the name, or "" when refused).
  Result<std::string> Resolve(std::string_view name, std::string* failed_path) const;

  std::string root_;
  std::vector<std::string> white_list_;
};

// "no such file or directory" style text for an errno value (lower-case first letter).
std::string ErrnoText(int error_number);

}  // namespace semsearch
